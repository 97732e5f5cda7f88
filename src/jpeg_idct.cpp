// The JPEG decoder's inverse DCT: stb_image's integer IDCT (from IJG's
// "islow"), in the form its SSE2 variant computes it.  The plain variant
// does lane by lane what the vector ones do eight lanes (SSE2: one block)
// or sixteen (AVX2: two blocks, one in each half) at a time.
#include <immintrin.h>
#include <string.h>

#include "jpeg_idct.h"
#include "kernels.h"

namespace quilm {

namespace {

// The constants, 12-bit fixed point, as stb_image rounds them
// (stbi__f2f), paired for 16-bit multiply-adds: even pass cos terms, the
// odd part's rotations.
enum {
    rot0_0a = 2217, rot0_0b = -5350, rot0_1a = 5352, rot0_1b = 2217,
    rot1_0a = 1131, rot1_0b = 4816, rot1_1a = 4816, rot1_1b = -5681,
    rot2_0a = -6811, rot2_0b = -8034, rot2_1a = -8034, rot2_1b = 4552,
    rot3_0a = 6813, rot3_0b = -1597, rot3_1a = -1597, rot3_1b = 4552,
};
const int pass1_bias = 512, pass1_shift = 10;
const int pass2_bias = 65536 + (128 << 17), pass2_shift = 17;

int16_t wrap16(int v)
{
    return (int16_t)(uint16_t)(unsigned)v;
}

int16_t sat16(int v)
{
    return (int16_t)(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

// One 1-D pass over 8 values, lane by lane as the vector code: sums of
// two 16-bit values wrap, products and the rest are 32-bit (no constant
// is large enough for them to overflow), results saturate to 16 bits.
void pass_plain(const int16_t *in, int step, int16_t *out, int out_step, int bias, int shift)
{
    const int r0 = in[0], r1 = in[step], r2 = in[2 * step], r3 = in[3 * step];
    const int r4 = in[4 * step], r5 = in[5 * step], r6 = in[6 * step], r7 = in[7 * step];
    // Even part.
    const int t2e = r2 * rot0_0a + r6 * rot0_0b, t3e = r2 * rot0_1a + r6 * rot0_1b;
    const int t0e = wrap16(r0 + r4) * 4096, t1e = wrap16(r0 - r4) * 4096;
    const int x0 = t0e + t3e, x3 = t0e - t3e, x1 = t1e + t2e, x2 = t1e - t2e;
    // Odd part.
    const int y0o = r7 * rot2_0a + r3 * rot2_0b, y2o = r7 * rot2_1a + r3 * rot2_1b;
    const int y1o = r5 * rot3_0a + r1 * rot3_0b, y3o = r5 * rot3_1a + r1 * rot3_1b;
    const int s17 = wrap16(r1 + r7), s35 = wrap16(r3 + r5);
    const int y4o = s17 * rot1_0a + s35 * rot1_0b, y5o = s17 * rot1_1a + s35 * rot1_1b;
    const int x4 = y0o + y4o, x5 = y1o + y5o, x6 = y2o + y5o, x7 = y3o + y4o;
    const int x[4] = {x0, x1, x2, x3}, y[4] = {x7, x6, x5, x4};
    for (int i = 0; i < 4; i++) {
        out[i * out_step] = sat16((x[i] + bias + y[i]) >> shift);
        out[(7 - i) * out_step] = sat16((x[i] + bias - y[i]) >> shift);
    }
}

// The vector code, for 128-bit lanes (one block) and 256-bit (two).  Its
// operations take and give vectors by reference only, so that no function
// without AVX passes a 256-bit vector by value (which the compilers refuse
// or warn about); all of it ends up inside the one entry point of its
// width.
#define JPEG_LANE_OPS(A, V, P)                                                               \
    A static void add16(V &o, const V &a, const V &b) { o = P##_add_epi16(a, b); }       \
    A static void sub16(V &o, const V &a, const V &b) { o = P##_sub_epi16(a, b); }       \
    A static void add32(V &o, const V &a, const V &b) { o = P##_add_epi32(a, b); }       \
    A static void sub32(V &o, const V &a, const V &b) { o = P##_sub_epi32(a, b); }       \
    A static void madd(V &o, const V &a, const V &b) { o = P##_madd_epi16(a, b); }       \
    A static void lo16(V &o, const V &a, const V &b) { o = P##_unpacklo_epi16(a, b); }   \
    A static void hi16(V &o, const V &a, const V &b) { o = P##_unpackhi_epi16(a, b); }   \
    A static void lo8(V &o, const V &a, const V &b) { o = P##_unpacklo_epi8(a, b); }     \
    A static void hi8(V &o, const V &a, const V &b) { o = P##_unpackhi_epi8(a, b); }     \
    A static void srai32(V &o, const V &a, int s) { o = P##_srai_epi32(a, s); }          \
    A static void packs32(V &o, const V &a, const V &b) { o = P##_packs_epi32(a, b); }   \
    A static void packus16(V &o, const V &a, const V &b) { o = P##_packus_epi16(a, b); } \
    A static void set32(V &o, int a) { o = P##_set1_epi32(a); }                           \
    /* (a, b) in each pair of 16-bit lanes */                                             \
    A static void pair(V &o, int a, int b)                                                \
    {                                                                                     \
        o = P##_set1_epi32((int)((unsigned)(uint16_t)a | (unsigned)(uint16_t)b << 16));   \
    }

struct lanes128 {
    typedef __m128i v;
    JPEG_LANE_OPS(, __m128i, _mm)
};

struct lanes256 {
    typedef __m256i v;
    JPEG_LANE_OPS(__attribute__((target("avx2"))), __m256i, _mm256)
};

template <typename L>
struct wide {
    typename L::v l, h;
};

// out0 and out1 as the products of the pairs (x, y) with the constant
// pairs (a0, b0) and (a1, b1), in 32 bits, the low and high halves of the
// lanes apart.
template <typename L>
inline void rotate(wide<L> &out0, wide<L> &out1, const typename L::v &x, const typename L::v &y,
                   int a0, int b0, int a1, int b1)
{
    typename L::v lo, hi, c0, c1;
    L::lo16(lo, x, y);
    L::hi16(hi, x, y);
    L::pair(c0, a0, b0);
    L::pair(c1, a1, b1);
    L::madd(out0.l, lo, c0);
    L::madd(out0.h, hi, c0);
    L::madd(out1.l, lo, c1);
    L::madd(out1.h, hi, c1);
}

template <typename L>
inline void widen(wide<L> &out, const typename L::v &in)  // in << 12
{
    typename L::v zero;
    L::set32(zero, 0);
    L::lo16(out.l, zero, in);
    L::hi16(out.h, zero, in);
    L::srai32(out.l, out.l, 4);
    L::srai32(out.h, out.h, 4);
}

template <typename L>
inline void wadd(wide<L> &out, const wide<L> &a, const wide<L> &b)
{
    L::add32(out.l, a.l, b.l);
    L::add32(out.h, a.h, b.h);
}

template <typename L>
inline void wsub(wide<L> &out, const wide<L> &a, const wide<L> &b)
{
    L::sub32(out.l, a.l, b.l);
    L::sub32(out.h, a.h, b.h);
}

// (a + bias) + b and (a + bias) - b, shifted down and saturated to 16 bits.
template <typename L>
inline void butterfly(typename L::v &out0, typename L::v &out1, const wide<L> &a, const wide<L> &b,
                      const typename L::v &bias, int s)
{
    wide<L> biased, sum, dif;
    L::add32(biased.l, a.l, bias);
    L::add32(biased.h, a.h, bias);
    wadd<L>(sum, biased, b);
    wsub<L>(dif, biased, b);
    L::srai32(sum.l, sum.l, s);
    L::srai32(sum.h, sum.h, s);
    L::srai32(dif.l, dif.l, s);
    L::srai32(dif.h, dif.h, s);
    L::packs32(out0, sum.l, sum.h);
    L::packs32(out1, dif.l, dif.h);
}

template <typename L>
inline void pass(typename L::v *row, int bias_value, int shift)
{
    typename L::v bias, s04, d04, s17, s35;
    wide<L> t0e, t1e, t2e, t3e, x0, x1, x2, x3, x4, x5, x6, x7, y0o, y1o, y2o, y3o, y4o, y5o;
    L::set32(bias, bias_value);
    // Even part.
    rotate<L>(t2e, t3e, row[2], row[6], rot0_0a, rot0_0b, rot0_1a, rot0_1b);
    L::add16(s04, row[0], row[4]);
    L::sub16(d04, row[0], row[4]);
    widen<L>(t0e, s04);
    widen<L>(t1e, d04);
    wadd<L>(x0, t0e, t3e);
    wsub<L>(x3, t0e, t3e);
    wadd<L>(x1, t1e, t2e);
    wsub<L>(x2, t1e, t2e);
    // Odd part.
    rotate<L>(y0o, y2o, row[7], row[3], rot2_0a, rot2_0b, rot2_1a, rot2_1b);
    rotate<L>(y1o, y3o, row[5], row[1], rot3_0a, rot3_0b, rot3_1a, rot3_1b);
    L::add16(s17, row[1], row[7]);
    L::add16(s35, row[3], row[5]);
    rotate<L>(y4o, y5o, s17, s35, rot1_0a, rot1_0b, rot1_1a, rot1_1b);
    wadd<L>(x4, y0o, y4o);
    wadd<L>(x5, y1o, y5o);
    wadd<L>(x6, y2o, y5o);
    wadd<L>(x7, y3o, y4o);
    butterfly<L>(row[0], row[7], x0, x7, bias, shift);
    butterfly<L>(row[1], row[6], x1, x6, bias, shift);
    butterfly<L>(row[2], row[5], x2, x5, bias, shift);
    butterfly<L>(row[3], row[4], x3, x4, bias, shift);
}

template <typename L>
inline void interleave16(typename L::v &a, typename L::v &b)
{
    const typename L::v t = a;
    L::lo16(a, t, b);
    L::hi16(b, t, b);
}

template <typename L>
inline void interleave8(typename L::v &a, typename L::v &b)
{
    const typename L::v t = a;
    L::lo8(a, t, b);
    L::hi8(b, t, b);
}

// Both passes, the 16-bit transpose between them, and the final rows
// packed to bytes and transposed back: p[0] holds rows 0 and 1 (low and
// high 8 bytes), p[2] rows 2 and 3, p[1] rows 4 and 5, p[3] rows 6 and 7.
template <typename L>
inline void idct(typename L::v *row, typename L::v *p)
{
    pass<L>(row, pass1_bias, pass1_shift);
    interleave16<L>(row[0], row[4]);
    interleave16<L>(row[1], row[5]);
    interleave16<L>(row[2], row[6]);
    interleave16<L>(row[3], row[7]);
    interleave16<L>(row[0], row[2]);
    interleave16<L>(row[1], row[3]);
    interleave16<L>(row[4], row[6]);
    interleave16<L>(row[5], row[7]);
    interleave16<L>(row[0], row[1]);
    interleave16<L>(row[2], row[3]);
    interleave16<L>(row[4], row[5]);
    interleave16<L>(row[6], row[7]);
    pass<L>(row, pass2_bias, pass2_shift);
    L::packus16(p[0], row[0], row[1]);
    L::packus16(p[1], row[2], row[3]);
    L::packus16(p[2], row[4], row[5]);
    L::packus16(p[3], row[6], row[7]);
    interleave8<L>(p[0], p[2]);
    interleave8<L>(p[1], p[3]);
    interleave8<L>(p[0], p[1]);
    interleave8<L>(p[2], p[3]);
    interleave8<L>(p[0], p[2]);
    interleave8<L>(p[1], p[3]);
}

void store_rows(__m128i p0, __m128i p1, __m128i p2, __m128i p3, unsigned char *out, size_t stride)
{
    const __m128i rows[4] = {p0, p2, p1, p3};
    for (int i = 0; i < 4; i++) {
        _mm_storel_epi64((__m128i *)(out + 2 * i * stride), rows[i]);
        _mm_storel_epi64((__m128i *)(out + (2 * i + 1) * stride), _mm_shuffle_epi32(rows[i], 0x4e));
    }
}

// Row i of the block, dequantised: the low 16 bits of each product.
inline __m128i dequantised_row(const jpeg_idct_job *j, int i)
{
    return _mm_mullo_epi16(_mm_load_si128((const __m128i *)(j->coefs + 8 * i)),
                           _mm_loadu_si128((const __m128i *)(j->quant + 8 * i)));
}

void idct_one_sse2(const jpeg_idct_job *j)
{
    __m128i row[8], p[4];
    for (int i = 0; i < 8; i++)
        row[i] = dequantised_row(j, i);
    idct<lanes128>(row, p);
    store_rows(p[0], p[1], p[2], p[3], j->out, j->stride);
}

// Zigzag order: the place in it of each coefficient in natural order, and
// per row of a block its 8 coefficients' zigzag bits for each mask of them.
constexpr uint8_t natural_to_zigzag[64] = {
    0,  1,  5,  6,  14, 15, 27, 28, 2,  4,  7,  13, 16, 26, 29, 42,
    3,  8,  12, 17, 25, 30, 41, 43, 9,  11, 18, 24, 31, 40, 44, 53,
    10, 19, 23, 32, 39, 45, 52, 54, 20, 22, 33, 38, 46, 51, 55, 60,
    21, 34, 37, 47, 50, 56, 59, 61, 35, 36, 48, 49, 57, 58, 62, 63,
};

struct zigzag_bits {
    uint64_t row[8][256];
};

constexpr zigzag_bits make_zigzag_bits()
{
    zigzag_bits z = {};
    for (int r = 0; r < 8; r++)
        for (int m = 0; m < 256; m++)
            for (int j = 0; j < 8; j++)
                if (m >> j & 1)
                    z.row[r][m] |= 1ull << natural_to_zigzag[8 * r + j];
    return z;
}

constexpr zigzag_bits zigzag = make_zigzag_bits();

}  // namespace

uint64_t jpeg_nonzero_plain(const int16_t *coefs)
{
    uint64_t m = 0;
    for (int i = 0; i < 64; i++)
        m |= (uint64_t)(coefs[i] != 0) << natural_to_zigzag[i];
    return m;
}

uint64_t jpeg_nonzero_sse2(const int16_t *coefs)
{
    const __m128i zero = _mm_setzero_si128();
    uint64_t m = 0;
    for (int r = 0; r < 8; r += 2) {
        const __m128i a = _mm_cmpeq_epi16(_mm_loadu_si128((const __m128i *)(coefs + 8 * r)), zero);
        const __m128i b = _mm_cmpeq_epi16(_mm_loadu_si128((const __m128i *)(coefs + 8 * r + 8)), zero);
        const unsigned is_zero = (unsigned)_mm_movemask_epi8(_mm_packs_epi16(a, b));
        m |= zigzag.row[r][~is_zero & 255] | zigzag.row[r + 1][~is_zero >> 8 & 255];
    }
    return m;
}

void jpeg_idct_plain(const jpeg_idct_job *jobs, int n)
{
    for (const jpeg_idct_job *j = jobs; j < jobs + n; j++) {
        int16_t d[64], t[64], r[8];
        for (int i = 0; i < 64; i++)
            d[i] = (int16_t)(uint16_t)((unsigned)j->coefs[i] * j->quant[i]);
        for (int c = 0; c < 8; c++)
            pass_plain(d + c, 8, t + c, 8, pass1_bias, pass1_shift);
        for (int y = 0; y < 8; y++) {
            pass_plain(t + 8 * y, 1, r, 1, pass2_bias, pass2_shift);
            for (int x = 0; x < 8; x++)
                j->out[y * j->stride + x] = (unsigned char)(r[x] < 0 ? 0 : r[x] > 255 ? 255 : r[x]);
        }
    }
}

void jpeg_idct_sse2(const jpeg_idct_job *jobs, int n)
{
    for (int i = 0; i < n; i++)
        idct_one_sse2(jobs + i);
}

__attribute__((target("avx2"), flatten)) void jpeg_idct_avx2(const jpeg_idct_job *jobs, int n)
{
    int b = 0;
    for (; b + 2 <= n; b += 2) {
        const jpeg_idct_job *j0 = jobs + b, *j1 = jobs + b + 1;
        __m256i row[8], p[4];
        for (int i = 0; i < 8; i++)
            row[i] = _mm256_inserti128_si256(_mm256_castsi128_si256(dequantised_row(j0, i)),
                                             dequantised_row(j1, i), 1);
        idct<lanes256>(row, p);
        store_rows(_mm256_castsi256_si128(p[0]), _mm256_castsi256_si128(p[1]),
                   _mm256_castsi256_si128(p[2]), _mm256_castsi256_si128(p[3]), j0->out, j0->stride);
        store_rows(_mm256_extracti128_si256(p[0], 1), _mm256_extracti128_si256(p[1], 1),
                   _mm256_extracti128_si256(p[2], 1), _mm256_extracti128_si256(p[3], 1), j1->out,
                   j1->stride);
    }
    if (b < n)
        idct_one_sse2(jobs + b);
}

void jpeg_decoder_choose_kernels(unsigned features, kernel_table *t)
{
    const int sse2 = features & CPU_SSE2, avx2 = features & CPU_AVX2;
    t->jpeg_idct = avx2 ? jpeg_idct_avx2 : sse2 ? jpeg_idct_sse2 : jpeg_idct_plain;
    t->jpeg_nonzero = sse2 ? jpeg_nonzero_sse2 : jpeg_nonzero_plain;
    t->jpeg_ycc_rgba = avx2 ? jpeg_ycc_rgba_avx2 : sse2 ? jpeg_ycc_rgba_sse2 : jpeg_ycc_rgba_plain;
    t->jpeg_up_hv2 = avx2 ? jpeg_up_hv2_avx2 : sse2 ? jpeg_up_hv2_sse2 : jpeg_up_hv2_plain;
    t->jpeg_up_h2 = avx2 ? jpeg_up_h2_avx2 : sse2 ? jpeg_up_h2_sse2 : jpeg_up_h2_plain;
    t->jpeg_up_v2 = avx2 ? jpeg_up_v2_avx2 : sse2 ? jpeg_up_v2_sse2 : jpeg_up_v2_plain;
}

}  // namespace quilm
