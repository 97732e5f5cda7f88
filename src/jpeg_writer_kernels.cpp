// The JPEG encoder's kernels: colour conversion, DCT, quantisation and
// Huffman coding of a group of blocks side by side in SIMD lanes (4 with
// SSE2, 8 with AVX2), and the scan over every group of the picture.  See
// jpeg_writer.cpp for what each step keeps of stb's.
#include <emmintrin.h>
#include <immintrin.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "jpeg_dct.h"
#include "jpeg_encoder.h"
#include "kernels.h"

// The AVX2 kernel passes 256-bit vectors between inline functions that the
// flatten attribute puts inside its one AVX2 entry point, so no vector
// crosses a real call; GCC warns about the ABI of those calls regardless.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace quilm {
namespace {

// One AC coefficient, not 0, after the run of zeros since the one at
// *last.  Needs n <= 33 on entry (ZRL codes flush for themselves); puts
// at most 26 bits.
inline __attribute__((always_inline)) void jpeg_code_ac(
    jpeg_bit_writer &b, const int32_t *coef, int stride, uint64_t &m, int &last, const uint32_t *ac,
    const uint32_t *value_bits)
{
    int k = __builtin_ctzll(m);
    m &= m - 1;
    int run = k - last - 1;
    last = k;
    while (__builtin_expect(run >= 16, 0)) {
        uint32_t z = ac[0xF0];
        jpeg_bits_put(b, z >> 5, z & 31);
        jpeg_bits_flush(b);
        run -= 16;
    }
    uint32_t v = value_bits[coef[k * stride]];
    uint32_t e = ac[run << 4 | v >> 16];
    jpeg_bits_put(b, e >> 5 | (v & 0xFFFF), e & 31);
}

// One block: its coefficients in zigzag order, `stride` ints apart, with
// bit k of nonzero set when coefficient k is not 0.  Returns the DC value
// that the next block of the component is coded against.  Needs n <= 37
// on entry and leaves n <= 37: the DC code and the ACs two by two are
// flushed, the last AC and the end of block need not be.
inline __attribute__((always_inline)) int jpeg_code_block(
    jpeg_bit_writer &b, const int32_t *coef, int stride, uint64_t nonzero, int pred, const uint32_t *dc,
    const uint32_t *ac, const uint32_t *value_bits)
{
    uint32_t v = value_bits[coef[0] - pred];
    uint32_t h = dc[v >> 16];
    jpeg_bits_put(b, h >> 5 | (v & 0xFFFF), h & 31);
    jpeg_bits_flush(b);

    uint64_t m = nonzero & ~1ull;
    int last = 0;
    while (m) {
        jpeg_code_ac(b, coef, stride, m, last, ac, value_bits);
        jpeg_bits_flush(b);
        if (!m)
            break;
        jpeg_code_ac(b, coef, stride, m, last, ac, value_bits);
    }
    if (last != 63) {
        uint32_t e = ac[0];
        jpeg_bits_put(b, e >> 5, e & 31);
    }
    return coef[0];
}

// The first `blocks` blocks of a group, `lanes` wide, each Y Cb Cr.
inline __attribute__((always_inline)) void jpeg_code_group(
    jpeg_bit_writer *bits, const jpeg_writer_group *g, int lanes, int blocks, int pred[3], const jpeg_writer_tables *t)
{
    jpeg_bit_writer b = *bits;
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
__attribute__((noinline)) void jpeg_code_group_sse2(jpeg_bit_writer *bits, const jpeg_writer_group *g,
                                                    int blocks, int pred[3], const jpeg_writer_tables *t)
{
    jpeg_code_group(bits, g, 4, blocks, pred, t);
}

__attribute__((noinline, target("avx2,bmi,bmi2,lzcnt"))) void jpeg_code_group_avx2(
    jpeg_bit_writer *bits, const jpeg_writer_group *g, int blocks, int pred[3], const jpeg_writer_tables *t)
{
    jpeg_code_group(bits, g, 8, blocks, pred, t);
}

// 4 blocks side by side in 128-bit vectors.
struct jpeg_sse2 {
    typedef __m128 vf;
    typedef __m128i vi;
    static const int lanes = 4;
    static void code_group(jpeg_bit_writer *b, const jpeg_writer_group *g, int blocks, int pred[3],
                           const jpeg_writer_tables *t)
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
    static void code_group(jpeg_bit_writer *b, const jpeg_writer_group *g, int blocks, int pred[3],
                           const jpeg_writer_tables *t)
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
inline void jpeg_transform(const unsigned char *const rows[8], size_t offset, const jpeg_writer_tables *t,
                           jpeg_writer_group *g)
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

// All blocks, 8 rows at a time, a group of blocks at a time.
template <class I>
inline void jpeg_scan(jpeg_encoder *e)
{
    const int L = I::lanes;
    const int width = e->src->width, height = e->src->height;
    const int across = (width + 7) / 8;
    const size_t stride = (size_t)width * 4;
    const jpeg_writer_tables *t = e->tables;
    jpeg_writer_group *group = e->group;
    unsigned char edge[8][jpeg_max_lanes * 32];
    int pred[3] = {0, 0, 0};
    jpeg_bit_writer b = e->bits;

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

void jpeg_choose_kernels(unsigned features, kernel_table *t)
{
    // The AVX2 kernel also counts bits with BMI and LZCNT.
    const unsigned avx2 = CPU_AVX2 | CPU_BMI_LZCNT;
    t->jpeg_write_scan = (features & avx2) == avx2 ? jpeg_scan_avx2 : jpeg_scan_sse2;
}

}  // namespace quilm
