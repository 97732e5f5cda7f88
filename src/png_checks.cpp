// The PNG file's checksums: CRC-32 of each chunk and Adler-32 of the
// zlib stream, each in vectors where the processor has them.
#include "png_checks.h"

#include <string.h>

#include <emmintrin.h>
#include <immintrin.h>

#include "kernels.h"
#include "raster.h"

namespace quilm {

// --- CRC-32 -------------------------------------------------------------------

struct png_crc_tables {
    uint32_t t[8][256];
};

// Slicing by eight: t[k][b] is the CRC of byte b followed by k zero bytes.
static constexpr png_crc_tables png_make_crc_tables()
{
    png_crc_tables r{};
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
        r.t[0][n] = c;
    }
    for (int k = 1; k < 8; k++)
        for (uint32_t n = 0; n < 256; n++)
            r.t[k][n] = (r.t[k - 1][n] >> 8) ^ r.t[0][r.t[k - 1][n] & 0xff];
    return r;
}

static constexpr png_crc_tables png_crc_table = png_make_crc_tables();

// The running CRC register (all ones at the start, inverted at the end).
static uint32_t png_crc_slice(uint32_t c, const unsigned char *p, size_t n)
{
    const uint32_t(*t)[256] = png_crc_table.t;
    while (n >= 8) {
        uint32_t lo = pix_load(p) ^ c, hi = pix_load(p + 4);
        c = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
            t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n--)
        c = (c >> 8) ^ t[0][(c ^ *p++) & 0xff];
    return c;
}

// Carry-less multiplication folding 64 bytes at a time, then 16, then a
// Barrett reduction; the constants are powers of x modulo the polynomial
// (bit-reflected).
__attribute__((target("pclmul,sse4.1"))) static uint32_t png_crc_clmul(uint32_t c, const unsigned char *p,
                                                                       size_t n)
{
    if (n < 64)
        return png_crc_slice(c, p, n);
    const __m128i k12 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
    const __m128i k34 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124);
    const __m128i poly = _mm_set_epi64x(0x1f7011641, 0x1db710641);
    const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
    __m128i x0 = _mm_loadu_si128((const __m128i *)p);
    __m128i x1 = _mm_loadu_si128((const __m128i *)(p + 16));
    __m128i x2 = _mm_loadu_si128((const __m128i *)(p + 32));
    __m128i x3 = _mm_loadu_si128((const __m128i *)(p + 48));
    x0 = _mm_xor_si128(x0, _mm_cvtsi32_si128((int)c));
    p += 64;
    n -= 64;
#define PNG_FOLD(x, k, d)                                                                 \
    x = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), \
                      d)
    while (n >= 64) {
        PNG_FOLD(x0, k12, _mm_loadu_si128((const __m128i *)p));
        PNG_FOLD(x1, k12, _mm_loadu_si128((const __m128i *)(p + 16)));
        PNG_FOLD(x2, k12, _mm_loadu_si128((const __m128i *)(p + 32)));
        PNG_FOLD(x3, k12, _mm_loadu_si128((const __m128i *)(p + 48)));
        p += 64;
        n -= 64;
    }
    PNG_FOLD(x0, k34, x1);
    PNG_FOLD(x0, k34, x2);
    PNG_FOLD(x0, k34, x3);
    while (n >= 16) {
        PNG_FOLD(x0, k34, _mm_loadu_si128((const __m128i *)p));
        p += 16;
        n -= 16;
    }
#undef PNG_FOLD
    // 128 bits to 64, 64 to 32, then the remainder.
    x0 = _mm_xor_si128(_mm_srli_si128(x0, 8), _mm_clmulepi64_si128(x0, k34, 0x10));
    x1 = _mm_srli_si128(x0, 4);
    x0 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x0, low32), k5, 0x00), x1);
    x1 = _mm_clmulepi64_si128(_mm_and_si128(x0, low32), poly, 0x10);
    x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x00);
    c = (uint32_t)_mm_extract_epi32(_mm_xor_si128(x0, x1), 1);
    return png_crc_slice(c, p, n);
}

uint32_t png_crc_update(uint32_t c, const unsigned char *p, size_t n)
{
    return kernels().png_crc(c, p, n);
}

// --- Adler-32 -----------------------------------------------------------------

static const uint32_t png_adler_mod = 65521;
// Bytes summed between reductions: the most for which the vector lanes'
// sums stay within 32 bits.
static const size_t png_adler_block = 5552;

// A block's whole vectors of `step` bytes: *s1 and *s2 advanced over
// vecs * step bytes.
typedef void png_adler_kernel(uint32_t *s1, uint64_t *s2, const unsigned char *p, size_t vecs);

// A kernel's lanes added into the sums: a of the bytes, b of the weighted
// bytes, c of the byte sums before each vector.
static inline void png_adler_fold(uint32_t *s1, uint64_t *s2, const uint32_t *a, const uint32_t *b,
                                  const uint32_t *c, int lanes, size_t step, size_t vecs)
{
    uint64_t sa = 0, sb = 0, sc = 0;
    for (int k = 0; k < lanes; k++) {
        sa += a[k];
        sb += b[k];
        sc += c[k];
    }
    *s2 += (uint64_t)*s1 * step * vecs + step * sc + sb;
    *s1 += (uint32_t)sa;
}

static void png_adler_sse2(uint32_t *s1, uint64_t *s2, const unsigned char *p, size_t vecs)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i w_lo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i w_hi = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    // Sums of the bytes, of the weighted bytes, and of the byte sums
    // before each vector.
    __m128i v1 = zero, v2 = zero, vp = zero;
    for (size_t k = 0; k < vecs; k++, p += 16) {
        __m128i v = _mm_loadu_si128((const __m128i *)p);
        vp = _mm_add_epi32(vp, v1);
        v1 = _mm_add_epi32(v1, _mm_sad_epu8(v, zero));
        v2 = _mm_add_epi32(v2, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), w_lo));
        v2 = _mm_add_epi32(v2, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), w_hi));
    }
    uint32_t a[4], b[4], c[4];
    _mm_storeu_si128((__m128i *)a, v1);
    _mm_storeu_si128((__m128i *)b, v2);
    _mm_storeu_si128((__m128i *)c, vp);
    png_adler_fold(s1, s2, a, b, c, 4, 16, vecs);
}

__attribute__((target("avx2"))) static void png_adler_avx2(uint32_t *s1, uint64_t *s2, const unsigned char *p,
                                                           size_t vecs)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i w = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                       14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i v1 = zero, v2 = zero, vp = zero;
    for (size_t k = 0; k < vecs; k++, p += 32) {
        __m256i v = _mm256_loadu_si256((const __m256i *)p);
        vp = _mm256_add_epi32(vp, v1);
        v1 = _mm256_add_epi32(v1, _mm256_sad_epu8(v, zero));
        v2 = _mm256_add_epi32(v2, _mm256_madd_epi16(_mm256_maddubs_epi16(v, w), ones));
    }
    uint32_t a[8], b[8], c[8];
    _mm256_storeu_si256((__m256i *)a, v1);
    _mm256_storeu_si256((__m256i *)b, v2);
    _mm256_storeu_si256((__m256i *)c, vp);
    png_adler_fold(s1, s2, a, b, c, 8, 32, vecs);
}

// The running Adler-32 with whole vectors of `step` bytes summed by
// `vectors` (none: byte by byte).
static inline uint32_t png_adler_with(png_adler_kernel *vectors, size_t step, uint32_t adler,
                                      const unsigned char *p, size_t n)
{
    uint32_t s1 = adler & 0xffff;
    uint64_t s2 = adler >> 16;
    while (n) {
        size_t block = n < png_adler_block ? n : png_adler_block;
        n -= block;
        size_t vecs = vectors ? block / step : 0;
        if (vecs)
            vectors(&s1, &s2, p, vecs);
        p += vecs * step;
        for (size_t k = vecs * step; k < block; k++) {
            s1 += *p++;
            s2 += s1;
        }
        s1 %= png_adler_mod;
        s2 %= png_adler_mod;
    }
    return (uint32_t)s2 << 16 | s1;
}

static uint32_t png_adler_plain(uint32_t adler, const unsigned char *p, size_t n)
{
    return png_adler_with(nullptr, 1, adler, p, n);
}

static uint32_t png_adler_16(uint32_t adler, const unsigned char *p, size_t n)
{
    return png_adler_with(png_adler_sse2, 16, adler, p, n);
}

static uint32_t png_adler_32(uint32_t adler, const unsigned char *p, size_t n)
{
    return png_adler_with(png_adler_avx2, 32, adler, p, n);
}

uint32_t png_adler_update(uint32_t adler, const unsigned char *p, size_t n)
{
    return kernels().png_adler(adler, p, n);
}

void png_checks_choose_kernels(unsigned features, kernel_table *t)
{
    t->png_crc = features & CPU_CLMUL ? png_crc_clmul : png_crc_slice;
    t->png_adler = features & CPU_AVX2 ? png_adler_32 : features & CPU_SSE2 ? png_adler_16 : png_adler_plain;
}

}  // namespace quilm
