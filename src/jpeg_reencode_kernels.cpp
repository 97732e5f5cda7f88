// The re-encoder's kernels: colour conversion and the DCT with
// quantisation, in plain loops, SSE2 and AVX2.
//
// colour  each pixel's Y, Cb and Cr from one expression per channel, the
//         same for a float and for a vector of floats; chroma pairs
//         summed as even plus odd lanes, which is the plain loop's left
//         plus right
//   DCT   one block at a time: its 8 rows as vectors, so that the pass
//         over the columns runs lane by lane; a transpose; the pass over
//         the rows the same way.  The coefficients come out a column per
//         vector, and are stored so (column by column), which saves the
//         transpose back: the scan writer reads blocks through an order
//         that transposes them.  With SSE2 each row is two vectors of 4.
// quantise each coefficient times its scale, plus or minus 0.5 by its
//         sign, truncated, packed to 16 bits and kept within +-1023.
#include "jpeg_reencode_kernels.h"

#include <emmintrin.h>
#include <immintrin.h>
#include <math.h>

#include "jpeg_dct.h"
#include "kernels.h"

// The AVX2 kernels pass 256-bit vectors between inline functions that the
// flatten attribute puts inside their AVX2 entry points, so no vector
// crosses a real call; GCC warns about the ABI of those calls regardless.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace quilm {
namespace {

// The level-shifted colour of pixels whose channels are c[0], c[1], c[2].
// Vectors go by pointer, which keeps the template out of the ABI rules on
// passing AVX vectors from code that is not compiled for AVX.
template <class V>
inline __attribute__((always_inline)) void jpeg_ycc(const V *c, V *y, V *cb, V *cr)
{
    const V r = c[0], g = c[1], b = c[2];
    *y = r * 0.299f + g * 0.587f + b * 0.114f - 128.0f;
    *cb = r * -0.168736f - g * 0.331264f + b * 0.5f;
    *cr = r * 0.5f - g * 0.418688f - b * 0.081312f;
}

inline __attribute__((always_inline)) int16_t jpeg_quantise(float v, float scale)
{
    const float x = v * scale;
    int q = (int)(x + copysignf(0.5f, x));
    return (int16_t)(q < -1023 ? -1023 : q > 1023 ? 1023 : q);
}

// --- plain loops -----------------------------------------------------------

void jpeg_colour_plain(const unsigned char *px, int n, int h, int add, float *y, float *cb,
                       float *cr)
{
    for (int i = 0; i < n; i += h) {
        float sum_cb = 0, sum_cr = 0;
        for (int k = 0; k < h; k++) {
            const unsigned char *p = px + 4 * (size_t)(i + k);
            const float rgb[3] = {(float)p[0], (float)p[1], (float)p[2]};
            float c_b, c_r;
            jpeg_ycc(rgb, &y[i + k], &c_b, &c_r);
            // The first of a pair is taken as it is, so that a pair's sum
            // is its left plus its right, as the vector kernels add them.
            sum_cb = k ? sum_cb + c_b : c_b;
            sum_cr = k ? sum_cr + c_r : c_r;
        }
        if (!cb)
            continue;
        const int j = i / h;
        cb[j] = add ? cb[j] + sum_cb : sum_cb;
        cr[j] = add ? cr[j] + sum_cr : sum_cr;
    }
}

size_t jpeg_blocks_plain(const float *rows, ptrdiff_t stride, int n, const float *scale,
                         int16_t *out)
{
    size_t nonzero = 0;
    for (int i = 0; i < n; i++, out += 64) {
        float t[64];
        for (int x = 0; x < 8; x++)
            jpeg_dct(rows + 8 * i + x, (int)stride, t + x, 8);
        for (int u = 0; u < 8; u++)
            jpeg_dct(t + 8 * u, 1, t + 8 * u, 1);
        for (int u = 0; u < 8; u++)
            for (int v = 0; v < 8; v++) {
                out[8 * v + u] = jpeg_quantise(t[8 * u + v], scale[8 * v + u]);
                nonzero += out[8 * v + u] != 0;
            }
    }
    return nonzero;
}

// --- SSE2 ------------------------------------------------------------------

// Channel `shift` of four pixels as floats.
inline __m128 channel_sse2(__m128i px, int shift)
{
    return _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(px, shift), _mm_set1_epi32(255)));
}

inline void ycc_sse2(const unsigned char *p, __m128 *y, __m128 *cb, __m128 *cr)
{
    const __m128i px = _mm_loadu_si128((const __m128i *)p);
    const __m128 rgb[3] = {channel_sse2(px, 0), channel_sse2(px, 8), channel_sse2(px, 16)};
    jpeg_ycc(rgb, y, cb, cr);
}

inline void put_sse2(float *p, __m128 v, int add)
{
    _mm_storeu_ps(p, add ? _mm_add_ps(_mm_loadu_ps(p), v) : v);
}

void jpeg_colour_sse2(const unsigned char *px, int n, int h, int add, float *y, float *cb,
                      float *cr)
{
    for (int i = 0; i < n; i += 8, px += 32) {
        __m128 y0, b0, r0, y1, b1, r1;
        ycc_sse2(px, &y0, &b0, &r0);
        ycc_sse2(px + 16, &y1, &b1, &r1);
        _mm_storeu_ps(y + i, y0);
        _mm_storeu_ps(y + i + 4, y1);
        if (!cb)
            continue;
        if (h == 1) {
            put_sse2(cb + i, b0, add);
            put_sse2(cb + i + 4, b1, add);
            put_sse2(cr + i, r0, add);
            put_sse2(cr + i + 4, r1, add);
        } else {
            const __m128 even_b = _mm_shuffle_ps(b0, b1, _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 odd_b = _mm_shuffle_ps(b0, b1, _MM_SHUFFLE(3, 1, 3, 1));
            const __m128 even_r = _mm_shuffle_ps(r0, r1, _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 odd_r = _mm_shuffle_ps(r0, r1, _MM_SHUFFLE(3, 1, 3, 1));
            put_sse2(cb + i / 2, _mm_add_ps(even_b, odd_b), add);
            put_sse2(cr + i / 2, _mm_add_ps(even_r, odd_r), add);
        }
    }
}

// Two vectors of 4 quantised coefficients as 8 at p; twice the number of
// those that are 0 taken from the lanes of *zeros, two by two.
inline void quantise_sse2(__m128 a, __m128 b, const float *scale, int16_t *p, __m128i *zeros)
{
    const __m128 sign = _mm_set1_ps(-0.0f), half = _mm_set1_ps(0.5f);
    a = _mm_mul_ps(a, _mm_loadu_ps(scale));
    b = _mm_mul_ps(b, _mm_loadu_ps(scale + 4));
    const __m128i qa = _mm_cvttps_epi32(_mm_add_ps(a, _mm_or_ps(_mm_and_ps(a, sign), half)));
    const __m128i qb = _mm_cvttps_epi32(_mm_add_ps(b, _mm_or_ps(_mm_and_ps(b, sign), half)));
    __m128i q = _mm_packs_epi32(qa, qb);
    q = _mm_min_epi16(_mm_max_epi16(q, _mm_set1_epi16(-1023)), _mm_set1_epi16(1023));
    _mm_storeu_si128((__m128i *)p, q);
    *zeros = _mm_add_epi32(*zeros, _mm_madd_epi16(_mm_cmpeq_epi16(q, _mm_setzero_si128()),
                                                  _mm_set1_epi16(1)));
}

// 64 n less the zeros counted (negatively) in the lanes of `zeros`.
inline size_t nonzero_of(int n, const int32_t *lanes, int count)
{
    int64_t zeros = 0;
    for (int i = 0; i < count; i++)
        zeros -= lanes[i];
    return (size_t)(64 * (int64_t)n - zeros);
}

size_t jpeg_blocks_sse2(const float *rows, ptrdiff_t stride, int n, const float *scale,
                        int16_t *out)
{
    __m128i zeros = _mm_setzero_si128();
    for (int i = 0; i < n; i++, out += 64) {
        // lo[r], hi[r]: columns 0-3 and 4-7 of row r.
        __m128 lo[8], hi[8];
        for (int r = 0; r < 8; r++) {
            lo[r] = _mm_loadu_ps(rows + r * stride + 8 * i);
            hi[r] = _mm_loadu_ps(rows + r * stride + 8 * i + 4);
        }
        jpeg_dct(lo, 1, lo, 1);
        jpeg_dct(hi, 1, hi, 1);
        // Transposed by quarters: rows u 0-3 of columns 0-3 become the low
        // halves of rows 0-3, rows u 4-7 their high halves; columns 4-7
        // make rows 4-7 alike.
        _MM_TRANSPOSE4_PS(lo[0], lo[1], lo[2], lo[3]);
        _MM_TRANSPOSE4_PS(hi[0], hi[1], hi[2], hi[3]);
        _MM_TRANSPOSE4_PS(lo[4], lo[5], lo[6], lo[7]);
        _MM_TRANSPOSE4_PS(hi[4], hi[5], hi[6], hi[7]);
        __m128 a[8], b[8];
        for (int r = 0; r < 4; r++) {
            a[r] = lo[r], b[r] = lo[4 + r];
            a[4 + r] = hi[r], b[4 + r] = hi[4 + r];
        }
        jpeg_dct(a, 1, a, 1);
        jpeg_dct(b, 1, b, 1);
        for (int v = 0; v < 8; v++)
            quantise_sse2(a[v], b[v], scale + 8 * v, out + 8 * v, &zeros);
    }
    int32_t lanes[4];
    _mm_storeu_si128((__m128i *)lanes, zeros);
    return nonzero_of(n, lanes, 4);
}

// --- AVX2 ------------------------------------------------------------------

__attribute__((target("avx2"))) inline __m256 channel_avx2(__m256i px, int shift)
{
    return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(px, shift), _mm256_set1_epi32(255)));
}

__attribute__((target("avx2"))) inline void ycc_avx2(const unsigned char *p, __m256 *y, __m256 *cb,
                                                     __m256 *cr)
{
    const __m256i px = _mm256_loadu_si256((const __m256i *)p);
    const __m256 rgb[3] = {channel_avx2(px, 0), channel_avx2(px, 8), channel_avx2(px, 16)};
    jpeg_ycc(rgb, y, cb, cr);
}

__attribute__((target("avx2"))) inline void put_avx2(float *p, __m256 v, int add)
{
    _mm256_storeu_ps(p, add ? _mm256_add_ps(_mm256_loadu_ps(p), v) : v);
}

// The sums of the pairs of lanes of a (pixels 0-7) and b (8-15), in order.
__attribute__((target("avx2"))) inline __m256 pairs_avx2(__m256 a, __m256 b)
{
    const __m256 sum = _mm256_add_ps(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)),
                                     _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    // Within 128-bit halves the sums come as pairs 0 1 4 5 | 2 3 6 7.
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(sum), _MM_SHUFFLE(3, 1, 2, 0)));
}

__attribute__((target("avx2"), flatten)) void jpeg_colour_avx2(const unsigned char *px, int n,
                                                                int h, int add, float *y,
                                                                float *cb, float *cr)
{
    if (h == 1 || !cb) {
        for (int i = 0; i < n; i += 8, px += 32) {
            __m256 yv, bv, rv;
            ycc_avx2(px, &yv, &bv, &rv);
            _mm256_storeu_ps(y + i, yv);
            if (cb) {
                put_avx2(cb + i, bv, add);
                put_avx2(cr + i, rv, add);
            }
        }
        return;
    }
    for (int i = 0; i < n; i += 16, px += 64) {
        __m256 y0, b0, r0, y1, b1, r1;
        ycc_avx2(px, &y0, &b0, &r0);
        ycc_avx2(px + 32, &y1, &b1, &r1);
        _mm256_storeu_ps(y + i, y0);
        _mm256_storeu_ps(y + i + 8, y1);
        put_avx2(cb + i / 2, pairs_avx2(b0, b1), add);
        put_avx2(cr + i / 2, pairs_avx2(r0, r1), add);
    }
}

__attribute__((target("avx2"))) inline void transpose_avx2(__m256 r[8])
{
    __m256 t[8], s[8];
    for (int i = 0; i < 4; i++) {
        t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
    for (int i = 0; i < 2; i++) {
        s[4 * i + 0] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], _MM_SHUFFLE(1, 0, 1, 0));
        s[4 * i + 1] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], _MM_SHUFFLE(3, 2, 3, 2));
        s[4 * i + 2] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], _MM_SHUFFLE(1, 0, 1, 0));
        s[4 * i + 3] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    for (int i = 0; i < 4; i++) {
        r[i] = _mm256_permute2f128_ps(s[i], s[4 + i], 0x20);
        r[4 + i] = _mm256_permute2f128_ps(s[i], s[4 + i], 0x31);
    }
}

__attribute__((target("avx2"))) inline __m256i round_avx2(__m256 v, const float *scale)
{
    const __m256 x = _mm256_mul_ps(v, _mm256_loadu_ps(scale));
    const __m256 half = _mm256_or_ps(_mm256_and_ps(x, _mm256_set1_ps(-0.0f)), _mm256_set1_ps(0.5f));
    return _mm256_cvttps_epi32(_mm256_add_ps(x, half));
}

__attribute__((target("avx2"), flatten)) size_t jpeg_blocks_avx2(const float *rows, ptrdiff_t stride,
                                                                  int n, const float *scale,
                                                                  int16_t *out)
{
    const __m256i low = _mm256_set1_epi16(-1023), high = _mm256_set1_epi16(1023);
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i zeros = _mm256_setzero_si256();
    for (int i = 0; i < n; i++, out += 64) {
        __m256 r[8];
        for (int y = 0; y < 8; y++)
            r[y] = _mm256_loadu_ps(rows + y * stride + 8 * i);
        jpeg_dct(r, 1, r, 1);
        transpose_avx2(r);
        jpeg_dct(r, 1, r, 1);
        for (int v = 0; v < 8; v += 2) {
            // Packing works within 128-bit halves: columns v and v + 1 come
            // out as their quarters 0 2 1 3.
            __m256i q = _mm256_packs_epi32(round_avx2(r[v], scale + 8 * v),
                                           round_avx2(r[v + 1], scale + 8 * v + 8));
            q = _mm256_permute4x64_epi64(q, _MM_SHUFFLE(3, 1, 2, 0));
            q = _mm256_min_epi16(_mm256_max_epi16(q, low), high);
            _mm256_storeu_si256((__m256i *)(out + 8 * v), q);
            zeros = _mm256_add_epi32(
                zeros, _mm256_madd_epi16(_mm256_cmpeq_epi16(q, _mm256_setzero_si256()), ones));
        }
    }
    int32_t lanes[8];
    _mm256_storeu_si256((__m256i *)lanes, zeros);
    return nonzero_of(n, lanes, 8);
}

}  // namespace

void jpeg_reencode_choose_kernels(unsigned features, kernel_table *t)
{
    if (features & CPU_AVX2) {
        t->jpeg_colour = jpeg_colour_avx2;
        t->jpeg_blocks = jpeg_blocks_avx2;
    } else if (features & CPU_SSE2) {
        t->jpeg_colour = jpeg_colour_sse2;
        t->jpeg_blocks = jpeg_blocks_sse2;
    } else {
        t->jpeg_colour = jpeg_colour_plain;
        t->jpeg_blocks = jpeg_blocks_plain;
    }
}

}  // namespace quilm
