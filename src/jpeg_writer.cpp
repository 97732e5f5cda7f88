// The JPEG encoder.  It gives the bytes stb_image_write 1.16 gives for
// stbi_write_jpg_to_func(..., 4, pixels, 92), and keeps every step of it:
//
//   colour   Y, Cb, Cr of each pixel in float, each sum in stb's order;
//            the last row and column repeated past the bottom and right
//   DCT      the float AAN DCT on the rows of each 8x8 block, then on its
//            columns, the operations of each 1-D pass in stb's order
//   quantise each coefficient times 1 / (Q * s_row * s_col), plus or
//            minus 0.5 by its sign, truncated
//   entropy  the standard Huffman tables, one interleaved scan Y Cb Cr
//            per block, bits MSB first, 0 after every 0xFF, the last byte
//            filled with 1 bits, then EOI
//
// Speed comes from putting blocks side by side in SIMD lanes: lane b of
// every vector belongs to block b of a group of horizontally adjacent
// blocks (4 with SSE2, 8 with AVX2).  Both DCT passes then run lane by
// lane with no transposes; only the pixels are transposed on their way in.
// The quantised coefficients are stored in zigzag order by choosing where
// each vector goes; as each is stored, its nonzero lanes set its zigzag
// bit in a pair of mask vectors, which hold a 64-bit mask of nonzero
// coefficients for each block.  The Huffman coder, out of line for the
// registers, walks those masks and writes through a 64-bit bit buffer,
// storing eight bytes at a time with no branch; the 0xFF bytes get their
// 0 after each group of blocks, in a copy that checks 16 bytes at a time.
#include "jpeg_writer.h"

#include <emmintrin.h>
#include <immintrin.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kernels.h"

// The AVX2 kernel passes 256-bit vectors between inline functions that the
// flatten attribute puts inside its one AVX2 entry point, so no vector
// crosses a real call; GCC warns about the ABI of those calls regardless.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace quilm {
namespace {

// Zigzag position of each coefficient, by natural (row-major) index.
const unsigned char jpeg_zigzag[64] = {
    0,  1,  5,  6,  14, 15, 27, 28, 2,  4,  7,  13, 16, 26, 29, 42,
    3,  8,  12, 17, 25, 30, 41, 43, 9,  11, 18, 24, 31, 40, 44, 53,
    10, 19, 23, 32, 39, 45, 52, 54, 20, 22, 33, 38, 46, 51, 55, 60,
    21, 34, 37, 47, 50, 56, 59, 61, 35, 36, 48, 49, 57, 58, 62, 63};

// Base quantisation tables, natural order.
const int jpeg_base_qt[2][64] = {
    {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
     14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
     18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
     49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99},
    {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
     24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
     99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
     99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99}};

// The DCT's output scale of each row and column, times sqrt(8).
const float jpeg_aasf[8] = {
    1.0f * 2.828427125f,         1.387039845f * 2.828427125f, 1.306562965f * 2.828427125f,
    1.175875602f * 2.828427125f, 1.0f * 2.828427125f,         0.785694958f * 2.828427125f,
    0.541196100f * 2.828427125f, 0.275899379f * 2.828427125f};

// Quality 92 scales the base tables by 200 - 2 * 92 percent.
const int jpeg_quality_scale = 16;

// Huffman tables as the file states them: the number of codes of each
// length 1..16, then the symbols in code order.  Luminance DC, luminance
// AC, chrominance DC, chrominance AC.
const unsigned char jpeg_dc_lum_counts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const unsigned char jpeg_dc_chr_counts[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
const unsigned char jpeg_dc_values[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const unsigned char jpeg_ac_lum_counts[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const unsigned char jpeg_ac_lum_values[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
const unsigned char jpeg_ac_chr_counts[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
const unsigned char jpeg_ac_chr_values[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// Most blocks side by side in one group (the AVX2 kernel's lanes).
const int jpeg_max_lanes = 8;

// The output is collected here and handed to the sink in pieces this big.
const size_t jpeg_buffer_size = 512 * 1024;
// A group's coded blocks at their largest: 8 x 3 blocks of 64 codes of
// 27 bits each, with some to spare.
const size_t jpeg_coded_size = 16 * 1024;
// Room kept free in the buffer before a group is coded: the same again
// with every byte stuffed.
const size_t jpeg_buffer_margin = 2 * jpeg_coded_size;

// Component tables: 0 for luminance, 1 for chrominance.
struct jpeg_tables {
    unsigned char qt[2][64];   // quantisers as written, zigzag order
    float scale[2][64];        // what each coefficient is multiplied by, natural order
    // Huffman code and length of each symbol with room for as many value
    // bits as its category (its low 4 bits) says: (code << category) << 5 |
    // (length + category).  DC by category, AC by run << 4 | category.
    uint32_t dc[2][16];
    uint32_t ac[2][256];
    // The category and value bits of each value v, at [v + 2048]: value
    // bits | category << 16.  AC values stay within +-1025 (64 samples of
    // at most 128, a quarter of their sum, over a quantiser of at least 2),
    // DC differences within +-683 (twice 1024 over the DC quantisers, 3).
    uint32_t value_bits[4096];
};

// Number of bits of a magnitude 0..2047 (0 for 0).
inline __attribute__((always_inline)) unsigned jpeg_category(unsigned mag)
{
    return 31 - (unsigned)__builtin_clz(2 * mag + 1);
}

// The codes follow from the counts as in every JPEG file: each length's
// codes count up from the last one's, shifted left by a bit.  A symbol
// without a code has length 0 and writes its value bits alone, as stb's
// table of it would.
void jpeg_huffman_codes(const unsigned char counts[16], const unsigned char *values,
                        uint32_t *codes, int n)
{
    for (int i = 0; i < n; i++)
        codes[i] = (uint32_t)(i & 15);
    uint32_t code = 0;
    int k = 0;
    for (uint32_t len = 1; len <= 16; len++) {
        for (int i = 0; i < counts[len - 1]; i++, k++) {
            uint32_t cat = values[k] & 15;
            codes[values[k]] = (code++ << cat) << 5 | (len + cat);
        }
        code <<= 1;
    }
}

void jpeg_make_tables(jpeg_tables *t)
{
    for (int c = 0; c < 2; c++) {
        for (int i = 0; i < 64; i++) {
            int q = (jpeg_base_qt[c][i] * jpeg_quality_scale + 50) / 100;
            t->qt[c][jpeg_zigzag[i]] = (unsigned char)(q < 1 ? 1 : q > 255 ? 255 : q);
        }
        // The same expression as stb's, for the same rounding.
        for (int row = 0, k = 0; row < 8; row++)
            for (int col = 0; col < 8; col++, k++)
                t->scale[c][k] = 1 / (t->qt[c][jpeg_zigzag[k]] * jpeg_aasf[row] * jpeg_aasf[col]);
    }
    for (int v = -2048; v < 2048; v++) {
        int sign = v >> 31;
        unsigned cat = jpeg_category((unsigned)((v ^ sign) - sign));
        t->value_bits[v + 2048] = ((unsigned)(v + sign) & ((1u << cat) - 1)) | cat << 16;
    }
    jpeg_huffman_codes(jpeg_dc_lum_counts, jpeg_dc_values, t->dc[0], 16);
    jpeg_huffman_codes(jpeg_dc_chr_counts, jpeg_dc_values, t->dc[1], 16);
    jpeg_huffman_codes(jpeg_ac_lum_counts, jpeg_ac_lum_values, t->ac[0], 256);
    jpeg_huffman_codes(jpeg_ac_chr_counts, jpeg_ac_chr_values, t->ac[1], 256);
}

unsigned char *jpeg_put_bytes(unsigned char *p, const void *data, size_t n)
{
    memcpy(p, data, n);
    return p + n;
}

// Everything before the entropy-coded data: SOI, JFIF APP0, both DQT
// tables, SOF0, the four DHT tables and SOS, as stb writes them.
unsigned char *jpeg_put_headers(unsigned char *p, const jpeg_tables *t, int width, int height)
{
    static const unsigned char head0[] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I',
                                          'F',  0,    1,    1,    0, 0,    1,   0,   1,
                                          0,    0,    0xFF, 0xDB, 0, 0x84, 0};
    static const unsigned char head2[] = {0xFF, 0xDA, 0,    0xC, 3, 1, 0,
                                          2,    0x11, 3, 0x11, 0, 0x3F, 0};
    const unsigned char head1[] = {0xFF, 0xC0, 0, 0x11, 8,
                                   (unsigned char)(height >> 8), (unsigned char)height,
                                   (unsigned char)(width >> 8), (unsigned char)width,
                                   3, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1,
                                   0xFF, 0xC4, 0x01, 0xA2, 0};
    p = jpeg_put_bytes(p, head0, sizeof head0);
    p = jpeg_put_bytes(p, t->qt[0], 64);
    *p++ = 1;
    p = jpeg_put_bytes(p, t->qt[1], 64);
    p = jpeg_put_bytes(p, head1, sizeof head1);
    p = jpeg_put_bytes(p, jpeg_dc_lum_counts, 16);
    p = jpeg_put_bytes(p, jpeg_dc_values, 12);
    *p++ = 0x10;
    p = jpeg_put_bytes(p, jpeg_ac_lum_counts, 16);
    p = jpeg_put_bytes(p, jpeg_ac_lum_values, 162);
    *p++ = 1;
    p = jpeg_put_bytes(p, jpeg_dc_chr_counts, 16);
    p = jpeg_put_bytes(p, jpeg_dc_values, 12);
    *p++ = 0x11;
    p = jpeg_put_bytes(p, jpeg_ac_chr_counts, 16);
    p = jpeg_put_bytes(p, jpeg_ac_chr_values, 162);
    return jpeg_put_bytes(p, head2, sizeof head2);
}

// The bit writer.  The top n bits of acc are pending output, n < 8
// after each flush.  Codes are put in while n stays within 64 (the coder
// lets it reach 59); a flush stores all eight bytes of acc and moves the
// pointer by as many as are complete.  The bytes are the entropy-coded
// data before 0xFF bytes are stuffed; jpeg_stuff does that.
struct jpeg_bits {
    uint64_t acc;
    unsigned n;
    unsigned char *p;
};

// Appends the low len bits of code (higher bits clear).
inline __attribute__((always_inline)) void jpeg_put(jpeg_bits &b, uint64_t code, unsigned len)
{
    b.n += len;
    b.acc |= code << (64 - b.n);
}

inline __attribute__((always_inline)) void jpeg_flush_bits(jpeg_bits &b)
{
    uint64_t be = __builtin_bswap64(b.acc);
    memcpy(b.p, &be, 8);
    b.p += b.n >> 3;
    b.acc <<= b.n & 56;
    b.n &= 7;
}

// The last byte filled with 1 bits and flushed.
void jpeg_finish_bits(jpeg_bits &b)
{
    jpeg_flush_bits(b);
    if (b.n) {
        unsigned pad = 8 - b.n;
        jpeg_put(b, (1u << pad) - 1, pad);
        jpeg_flush_bits(b);
    }
}

// Copies the bytes from..end to dst with a 0 after each 0xFF; returns the
// end of the copy.  Stores up to 16 bytes past it.
unsigned char *jpeg_stuff(unsigned char *dst, const unsigned char *from, const unsigned char *end)
{
    const __m128i ff = _mm_set1_epi8(-1);
    while (end - from >= 16) {
        __m128i v = _mm_loadu_si128((const __m128i *)from);
        _mm_storeu_si128((__m128i *)dst, v);
        unsigned m = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, ff));
        if (__builtin_expect(m == 0, 1)) {
            from += 16;
            dst += 16;
            continue;
        }
        unsigned k = (unsigned)__builtin_ctz(m) + 1;
        from += k;
        dst += k;
        *dst++ = 0;
    }
    while (from < end) {
        unsigned char c = *from++;
        *dst++ = c;
        if (c == 0xFF)
            *dst++ = 0;
    }
    return dst;
}

// Quantised coefficients of a group of blocks, by component (Y, Cb, Cr):
// coefficient k (zigzag) of block i at coef[c][k * lanes + i], and bit k
// of nonzero[c][i] set when it is not 0.
struct jpeg_group {
    alignas(32) float work[3][64 * jpeg_max_lanes];
    alignas(32) int32_t coef[3][64 * jpeg_max_lanes];
    uint64_t nonzero[3][jpeg_max_lanes];
};

// One AC coefficient, not 0, after the run of zeros since the one at
// *last.  Needs n <= 33 on entry (ZRL codes flush for themselves); puts
// at most 26 bits.
inline __attribute__((always_inline)) void jpeg_code_ac(
    jpeg_bits &b, const int32_t *coef, int stride, uint64_t &m, int &last, const uint32_t *ac,
    const uint32_t *value_bits)
{
    int k = __builtin_ctzll(m);
    m &= m - 1;
    int run = k - last - 1;
    last = k;
    while (__builtin_expect(run >= 16, 0)) {
        uint32_t z = ac[0xF0];
        jpeg_put(b, z >> 5, z & 31);
        jpeg_flush_bits(b);
        run -= 16;
    }
    uint32_t v = value_bits[coef[k * stride]];
    uint32_t e = ac[run << 4 | v >> 16];
    jpeg_put(b, e >> 5 | (v & 0xFFFF), e & 31);
}

// One block: its coefficients in zigzag order, `stride` ints apart, with
// bit k of nonzero set when coefficient k is not 0.  Returns the DC value
// that the next block of the component is coded against.  Needs n <= 37
// on entry and leaves n <= 37: the DC code and the ACs two by two are
// flushed, the last AC and the end of block need not be.
inline __attribute__((always_inline)) int jpeg_code_block(
    jpeg_bits &b, const int32_t *coef, int stride, uint64_t nonzero, int pred, const uint32_t *dc,
    const uint32_t *ac, const uint32_t *value_bits)
{
    uint32_t v = value_bits[coef[0] - pred];
    uint32_t h = dc[v >> 16];
    jpeg_put(b, h >> 5 | (v & 0xFFFF), h & 31);
    jpeg_flush_bits(b);

    uint64_t m = nonzero & ~1ull;
    int last = 0;
    while (m) {
        jpeg_code_ac(b, coef, stride, m, last, ac, value_bits);
        jpeg_flush_bits(b);
        if (!m)
            break;
        jpeg_code_ac(b, coef, stride, m, last, ac, value_bits);
    }
    if (last != 63) {
        uint32_t e = ac[0];
        jpeg_put(b, e >> 5, e & 31);
    }
    return coef[0];
}

// The first `blocks` blocks of a group, `lanes` wide, each Y Cb Cr.
inline __attribute__((always_inline)) void jpeg_code_group(
    jpeg_bits *bits, const jpeg_group *g, int lanes, int blocks, int pred[3], const jpeg_tables *t)
{
    jpeg_bits b = *bits;
    int y = pred[0], cb = pred[1], cr = pred[2];
    const uint32_t *value_bits = t->value_bits + 2048;
    for (int i = 0; i < blocks; i++) {
        y = jpeg_code_block(b, g->coef[0] + i, lanes, g->nonzero[0][i], y, t->dc[0], t->ac[0],
                            value_bits);
        cb = jpeg_code_block(b, g->coef[1] + i, lanes, g->nonzero[1][i], cb, t->dc[1], t->ac[1],
                             value_bits);
        cr = jpeg_code_block(b, g->coef[2] + i, lanes, g->nonzero[2][i], cr, t->dc[1], t->ac[1],
                             value_bits);
    }
    *bits = b;
    pred[0] = y, pred[1] = cb, pred[2] = cr;
}

// Out of line, so that the coder has the registers to itself.
__attribute__((noinline)) void jpeg_code_group_sse2(jpeg_bits *bits, const jpeg_group *g,
                                                    int blocks, int pred[3], const jpeg_tables *t)
{
    jpeg_code_group(bits, g, 4, blocks, pred, t);
}

__attribute__((noinline, target("avx2,bmi,bmi2,lzcnt"))) void jpeg_code_group_avx2(
    jpeg_bits *bits, const jpeg_group *g, int blocks, int pred[3], const jpeg_tables *t)
{
    jpeg_code_group(bits, g, 8, blocks, pred, t);
}

// The 1-D DCT, stb's operations in stb's order, from 8 vectors `from`
// apart at d to 8 vectors `to` apart at out (which may be d).
template <class V>
inline __attribute__((always_inline)) void jpeg_dct(const V *d, int from, V *out, int to)
{
    V d0 = d[0], d1 = d[from], d2 = d[2 * from], d3 = d[3 * from];
    V d4 = d[4 * from], d5 = d[5 * from], d6 = d[6 * from], d7 = d[7 * from];

    V tmp0 = d0 + d7;
    V tmp7 = d0 - d7;
    V tmp1 = d1 + d6;
    V tmp6 = d1 - d6;
    V tmp2 = d2 + d5;
    V tmp5 = d2 - d5;
    V tmp3 = d3 + d4;
    V tmp4 = d3 - d4;

    // Even part
    V tmp10 = tmp0 + tmp3;
    V tmp13 = tmp0 - tmp3;
    V tmp11 = tmp1 + tmp2;
    V tmp12 = tmp1 - tmp2;

    d0 = tmp10 + tmp11;
    d4 = tmp10 - tmp11;

    V z1 = (tmp12 + tmp13) * 0.707106781f;
    d2 = tmp13 + z1;
    d6 = tmp13 - z1;

    // Odd part
    tmp10 = tmp4 + tmp5;
    tmp11 = tmp5 + tmp6;
    tmp12 = tmp6 + tmp7;

    V z5 = (tmp10 - tmp12) * 0.382683433f;
    V z2 = tmp10 * 0.541196100f + z5;
    V z4 = tmp12 * 1.306562965f + z5;
    V z3 = tmp11 * 0.707106781f;

    V z11 = tmp7 + z3;
    V z13 = tmp7 - z3;

    out[0] = d0;
    out[to] = z11 + z4;
    out[2 * to] = d2;
    out[3 * to] = z13 - z2;
    out[4 * to] = d4;
    out[5 * to] = z13 + z2;
    out[6 * to] = d6;
    out[7 * to] = z11 - z4;
}

// 4 blocks side by side in 128-bit vectors.
struct jpeg_sse2 {
    typedef __m128 vf;
    typedef __m128i vi;
    static const int lanes = 4;
    static void code_group(jpeg_bits *b, const jpeg_group *g, int blocks, int pred[3],
                           const jpeg_tables *t)
    {
        jpeg_code_group_sse2(b, g, blocks, pred, t);
    }

    // px[x] = pixel x of the row of each block; block i starts at p + 32 i.
    static inline void load_row(const unsigned char *p, vi px[8])
    {
        for (int h = 0; h < 2; h++) {
            vi a = _mm_loadu_si128((const vi *)(p + 16 * h));
            vi b = _mm_loadu_si128((const vi *)(p + 32 + 16 * h));
            vi c = _mm_loadu_si128((const vi *)(p + 64 + 16 * h));
            vi d = _mm_loadu_si128((const vi *)(p + 96 + 16 * h));
            vi t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
            vi t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
            px[4 * h + 0] = _mm_unpacklo_epi64(t0, t1);
            px[4 * h + 1] = _mm_unpackhi_epi64(t0, t1);
            px[4 * h + 2] = _mm_unpacklo_epi64(t2, t3);
            px[4 * h + 3] = _mm_unpackhi_epi64(t2, t3);
        }
    }
    // The byte `shift` bits up in each lane, as a float.
    static inline void channel(const vi *px, int shift, vf *out)
    {
        *out = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(*px, shift), _mm_set1_epi32(255)));
    }
    // v + 0.5 or v - 0.5 by its sign, truncated, stored at p; `bit` set in
    // the lanes of mask[bit / 32] where that is not 0.
    static inline void quantise(int32_t *p, const vf *v, vi mask[2], int bit)
    {
        vf half = _mm_or_ps(_mm_and_ps(*v, _mm_set1_ps(-0.0f)), _mm_set1_ps(0.5f));
        vi q = _mm_cvttps_epi32(_mm_add_ps(*v, half));
        _mm_storeu_si128((vi *)p, q);
        vi zero = _mm_cmpeq_epi32(q, _mm_setzero_si128());
        vi set = _mm_andnot_si128(zero, _mm_set1_epi32((int)(1u << (bit & 31))));
        mask[bit >> 5] = _mm_or_si128(mask[bit >> 5], set);
    }
    static inline void clear(vi mask[2]) { mask[0] = mask[1] = _mm_setzero_si128(); }
    // out[i] = lane i of mask[0] | lane i of mask[1] << 32.
    static inline void store_masks(const vi mask[2], uint64_t *out)
    {
        _mm_storeu_si128((vi *)out, _mm_unpacklo_epi32(mask[0], mask[1]));
        _mm_storeu_si128((vi *)(out + 2), _mm_unpackhi_epi32(mask[0], mask[1]));
    }
};

// 8 blocks side by side in 256-bit vectors.
struct jpeg_avx2 {
    typedef __m256 vf;
    typedef __m256i vi;
    static const int lanes = 8;
    static void code_group(jpeg_bits *b, const jpeg_group *g, int blocks, int pred[3],
                           const jpeg_tables *t)
    {
        jpeg_code_group_avx2(b, g, blocks, pred, t);
    }

    __attribute__((target("avx2"))) static inline void load_row(const unsigned char *p, vi px[8])
    {
        vi a[8];
        for (int i = 0; i < 8; i++)
            a[i] = _mm256_loadu_si256((const vi *)(p + 32 * i));
        vi t[8], u[8];
        for (int i = 0; i < 4; i++) {
            t[2 * i] = _mm256_unpacklo_epi32(a[2 * i], a[2 * i + 1]);
            t[2 * i + 1] = _mm256_unpackhi_epi32(a[2 * i], a[2 * i + 1]);
        }
        for (int i = 0; i < 2; i++) {
            u[4 * i + 0] = _mm256_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
            u[4 * i + 1] = _mm256_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
            u[4 * i + 2] = _mm256_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
            u[4 * i + 3] = _mm256_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
        }
        for (int i = 0; i < 4; i++) {
            px[i] = _mm256_permute2x128_si256(u[i], u[4 + i], 0x20);
            px[4 + i] = _mm256_permute2x128_si256(u[i], u[4 + i], 0x31);
        }
    }
    __attribute__((target("avx2"))) static inline void channel(const vi *px, int shift, vf *out)
    {
        *out = _mm256_cvtepi32_ps(
            _mm256_and_si256(_mm256_srli_epi32(*px, shift), _mm256_set1_epi32(255)));
    }
    __attribute__((target("avx2"))) static inline void quantise(int32_t *p, const vf *v, vi mask[2],
                                                                int bit)
    {
        vf half = _mm256_blendv_ps(_mm256_set1_ps(0.5f), _mm256_set1_ps(-0.5f), *v);
        vi q = _mm256_cvttps_epi32(_mm256_add_ps(*v, half));
        _mm256_storeu_si256((vi *)p, q);
        vi zero = _mm256_cmpeq_epi32(q, _mm256_setzero_si256());
        vi set = _mm256_andnot_si256(zero, _mm256_set1_epi32((int)(1u << (bit & 31))));
        mask[bit >> 5] = _mm256_or_si256(mask[bit >> 5], set);
    }
    __attribute__((target("avx2"))) static inline void clear(vi mask[2])
    {
        mask[0] = mask[1] = _mm256_setzero_si256();
    }
    __attribute__((target("avx2"))) static inline void store_masks(const vi mask[2], uint64_t *out)
    {
        vi a = _mm256_unpacklo_epi32(mask[0], mask[1]), b = _mm256_unpackhi_epi32(mask[0], mask[1]);
        _mm256_storeu_si256((vi *)out, _mm256_permute2x128_si256(a, b, 0x20));
        _mm256_storeu_si256((vi *)(out + 4), _mm256_permute2x128_si256(a, b, 0x31));
    }
};

// Colour conversion, DCT and quantisation of the group of blocks whose
// rows start at rows[y] + offset, block i 32 i bytes further on.
template <class I>
inline void jpeg_transform(const unsigned char *const rows[8], size_t offset, const jpeg_tables *t,
                           jpeg_group *g)
{
    typedef typename I::vf vf;
    typedef typename I::vi vi;
    const int L = I::lanes;
    vf *w[3] = {(vf *)g->work[0], (vf *)g->work[1], (vf *)g->work[2]};

    for (int y = 0; y < 8; y++) {
        vi px[8];
        I::load_row(rows[y] + offset, px);
        for (int x = 0; x < 8; x++) {
            vf r, gr, b;
            I::channel(&px[x], 0, &r);
            I::channel(&px[x], 8, &gr);
            I::channel(&px[x], 16, &b);
            w[0][y * 8 + x] = r * 0.29900f + gr * 0.58700f + b * 0.11400f - 128.0f;
            w[1][y * 8 + x] = r * -0.16874f - gr * 0.33126f + b * 0.50000f;
            w[2][y * 8 + x] = r * 0.50000f - gr * 0.41869f - b * 0.08131f;
        }
        for (int c = 0; c < 3; c++)
            jpeg_dct(w[c] + y * 8, 1, w[c] + y * 8, 1);
    }
    for (int c = 0; c < 3; c++) {
        const float *scale = t->scale[c ? 1 : 0];
        vi mask[2];
        I::clear(mask);
        // Unrolled, so that the zigzag positions are constants.
#pragma GCC unroll 8
        for (int x = 0; x < 8; x++) {
            vf col[8];
            jpeg_dct(w[c] + x, 8, col, 1);
#pragma GCC unroll 8
            for (int y = 0; y < 8; y++) {
                int n = y * 8 + x;
                vf v = col[y] * scale[n];
                I::quantise(g->coef[c] + jpeg_zigzag[n] * L, &v, mask, jpeg_zigzag[n]);
            }
        }
        I::store_masks(mask, g->nonzero[c]);
    }
}

// The state of one encoding.  A group's blocks are coded into `coded`,
// then copied to the end of `buffer` with their 0xFF bytes stuffed.
struct jpeg_encoder {
    const row_source *src;
    const byte_sink *out;
    jpeg_tables *tables;
    jpeg_group *group;
    unsigned char *buffer, *end, *coded;
    jpeg_bits bits;
};

void jpeg_flush(jpeg_encoder *e)
{
    e->out->write(e->out->context, e->buffer, (size_t)(e->end - e->buffer));
    e->end = e->buffer;
}

// All blocks, 8 rows at a time, a group of blocks at a time.
template <class I>
inline void jpeg_scan(jpeg_encoder *e)
{
    const int L = I::lanes;
    const int width = e->src->width, height = e->src->height;
    const int across = (width + 7) / 8;
    const size_t stride = (size_t)width * 4;
    const jpeg_tables *t = e->tables;
    jpeg_group *group = e->group;
    unsigned char edge[8][jpeg_max_lanes * 32];
    int pred[3] = {0, 0, 0};
    jpeg_bits b = e->bits;

    for (int y = 0; y < height; y += 8) {
        int n = height - y < 8 ? height - y : 8;
        const unsigned char *strip = e->src->rows(e->src, y, n);
        const unsigned char *rows[8];
        for (int i = 0; i < 8; i++)
            rows[i] = strip + (size_t)(i < n ? i : n - 1) * stride;
        for (int gx = 0; gx < across; gx += L) {
            int blocks = across - gx < L ? across - gx : L;
            const unsigned char *const *from = rows;
            size_t offset = (size_t)gx * 32;
            const unsigned char *edge_rows[8];
            if ((gx + L) * 8 > width) {
                // Past the right edge: the last column again.
                for (int i = 0; i < 8; i++) {
                    for (int x = 0; x < L * 8; x++) {
                        int sx = gx * 8 + x < width ? gx * 8 + x : width - 1;
                        memcpy(edge[i] + 4 * x, rows[i] + (size_t)sx * 4, 4);
                    }
                    edge_rows[i] = edge[i];
                }
                from = edge_rows;
                offset = 0;
            }
            if ((size_t)(e->end - e->buffer) > jpeg_buffer_size - jpeg_buffer_margin)
                jpeg_flush(e);
            jpeg_transform<I>(from, offset, t, group);
            I::code_group(&b, group, blocks, pred, t);
            e->end = jpeg_stuff(e->end, e->coded, b.p);
            b.p = e->coded;
        }
    }
    e->bits = b;
}

__attribute__((flatten)) void jpeg_scan_sse2(jpeg_encoder *e)
{
    jpeg_scan<jpeg_sse2>(e);
}

__attribute__((target("avx2,bmi,bmi2,lzcnt"), flatten)) void jpeg_scan_avx2(jpeg_encoder *e)
{
    jpeg_scan<jpeg_avx2>(e);
}

}  // namespace

int jpeg_kernel_supported(jpeg_kernel kernel)
{
    // The AVX2 kernel also counts bits with BMI and LZCNT.
    const unsigned avx2 = CPU_AVX2 | CPU_BMI_LZCNT;
    return kernel == JPEG_KERNEL_SSE2 || (cpu_features() & avx2) == avx2;
}

int jpeg_write_with(const row_source *src, const byte_sink *out, jpeg_kernel kernel)
{
    jpeg_encoder e;
    e.src = src;
    e.out = out;
    // One block for everything: the output buffer, the coded bytes of a
    // group, the tables and the group's coefficients, the last two aligned
    // for their vectors.
    const size_t tables_at = (jpeg_buffer_size + jpeg_coded_size + 63) & ~(size_t)63;
    const size_t group_at = (tables_at + sizeof(jpeg_tables) + 63) & ~(size_t)63;
    unsigned char *block = (unsigned char *)malloc(group_at + sizeof(jpeg_group) + 64);
    if (!block)
        return 0;
    unsigned char *aligned = block + (-(uintptr_t)block & 63);
    e.buffer = block;
    e.coded = block + jpeg_buffer_size;
    e.tables = (jpeg_tables *)(aligned + tables_at);
    e.group = (jpeg_group *)(aligned + group_at);
    jpeg_make_tables(e.tables);
    e.end = jpeg_put_headers(e.buffer, e.tables, src->width, src->height);
    e.bits.acc = 0;
    e.bits.n = 0;
    e.bits.p = e.coded;
    if (kernel == JPEG_KERNEL_AVX2)
        jpeg_scan_avx2(&e);
    else
        jpeg_scan_sse2(&e);
    jpeg_finish_bits(e.bits);
    e.end = jpeg_stuff(e.end, e.coded, e.bits.p);
    *e.end++ = 0xFF;
    *e.end++ = 0xD9;
    jpeg_flush(&e);
    free(block);
    return 1;
}

int jpeg_write(const row_source *src, const byte_sink *out)
{
    return jpeg_write_with(src, out, jpeg_kernel_supported(JPEG_KERNEL_AVX2) ? JPEG_KERNEL_AVX2
                                                                             : JPEG_KERNEL_SSE2);
}

}  // namespace quilm
