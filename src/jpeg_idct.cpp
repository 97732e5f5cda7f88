// The JPEG decoder's inverse DCT: stb_image's integer IDCT (from IJG's
// "islow"), in the form its SSE2 variant computes it.  The plain variant
// does lane by lane what the vector ones do eight lanes (SSE2: one block)
// or sixteen (AVX2: two blocks, one in each half) at a time.
#include <immintrin.h>
#include <string.h>

#include "jpeg_idct.h"

// The AVX2 kernel passes 256-bit vectors between inline functions that the
// flatten attribute puts inside its one AVX2 entry point, so no vector
// crosses a real call; GCC warns about the ABI of those calls regardless.
#pragma GCC diagnostic ignored "-Wpsabi"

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

// The vector code, for 128-bit lanes (one block) and 256-bit (two).
struct lanes128 {
    typedef __m128i v;
    static v add16(v a, v b) { return _mm_add_epi16(a, b); }
    static v sub16(v a, v b) { return _mm_sub_epi16(a, b); }
    static v add32(v a, v b) { return _mm_add_epi32(a, b); }
    static v sub32(v a, v b) { return _mm_sub_epi32(a, b); }
    static v madd(v a, v b) { return _mm_madd_epi16(a, b); }
    static v lo16(v a, v b) { return _mm_unpacklo_epi16(a, b); }
    static v hi16(v a, v b) { return _mm_unpackhi_epi16(a, b); }
    static v lo8(v a, v b) { return _mm_unpacklo_epi8(a, b); }
    static v hi8(v a, v b) { return _mm_unpackhi_epi8(a, b); }
    static v zero() { return _mm_setzero_si128(); }
    static v srai32(v a, int s) { return _mm_srai_epi32(a, s); }
    static v packs32(v a, v b) { return _mm_packs_epi32(a, b); }
    static v packus16(v a, v b) { return _mm_packus_epi16(a, b); }
    static v pair(int a, int b) { return _mm_setr_epi16((short)a, (short)b, (short)a, (short)b, (short)a, (short)b, (short)a, (short)b); }
    static v set32(int a) { return _mm_set1_epi32(a); }
};

struct lanes256 {
    typedef __m256i v;
    __attribute__((target("avx2"))) static v add16(v a, v b) { return _mm256_add_epi16(a, b); }
    __attribute__((target("avx2"))) static v sub16(v a, v b) { return _mm256_sub_epi16(a, b); }
    __attribute__((target("avx2"))) static v add32(v a, v b) { return _mm256_add_epi32(a, b); }
    __attribute__((target("avx2"))) static v sub32(v a, v b) { return _mm256_sub_epi32(a, b); }
    __attribute__((target("avx2"))) static v madd(v a, v b) { return _mm256_madd_epi16(a, b); }
    __attribute__((target("avx2"))) static v lo16(v a, v b) { return _mm256_unpacklo_epi16(a, b); }
    __attribute__((target("avx2"))) static v hi16(v a, v b) { return _mm256_unpackhi_epi16(a, b); }
    __attribute__((target("avx2"))) static v lo8(v a, v b) { return _mm256_unpacklo_epi8(a, b); }
    __attribute__((target("avx2"))) static v hi8(v a, v b) { return _mm256_unpackhi_epi8(a, b); }
    __attribute__((target("avx2"))) static v zero() { return _mm256_setzero_si256(); }
    __attribute__((target("avx2"))) static v srai32(v a, int s) { return _mm256_srai_epi32(a, s); }
    __attribute__((target("avx2"))) static v packs32(v a, v b) { return _mm256_packs_epi32(a, b); }
    __attribute__((target("avx2"))) static v packus16(v a, v b) { return _mm256_packus_epi16(a, b); }
    __attribute__((target("avx2"))) static v pair(int a, int b)
    {
        return _mm256_set1_epi32((int)((unsigned)(uint16_t)a | (unsigned)(uint16_t)b << 16));
    }
    __attribute__((target("avx2"))) static v set32(int a) { return _mm256_set1_epi32(a); }
};

// out0 and out1 as the products of the pairs (x, y) with the constant
// pairs c0 and c1, in 32 bits, the low and high halves of the lanes apart.
template <typename L>
struct wide {
    typename L::v l, h;
};

template <typename L>
inline void rotate(wide<L> &out0, wide<L> &out1, typename L::v x, typename L::v y, typename L::v c0,
                   typename L::v c1)
{
    const typename L::v lo = L::lo16(x, y), hi = L::hi16(x, y);
    out0 = {L::madd(lo, c0), L::madd(hi, c0)};
    out1 = {L::madd(lo, c1), L::madd(hi, c1)};
}

template <typename L>
inline wide<L> widen(typename L::v in)  // in << 12
{
    return {L::srai32(L::lo16(L::zero(), in), 4), L::srai32(L::hi16(L::zero(), in), 4)};
}

template <typename L>
inline wide<L> wadd(wide<L> a, wide<L> b)
{
    return {L::add32(a.l, b.l), L::add32(a.h, b.h)};
}

template <typename L>
inline wide<L> wsub(wide<L> a, wide<L> b)
{
    return {L::sub32(a.l, b.l), L::sub32(a.h, b.h)};
}

template <typename L>
inline void butterfly(typename L::v &out0, typename L::v &out1, wide<L> a, wide<L> b,
                      typename L::v bias, int s)
{
    const wide<L> biased = {L::add32(a.l, bias), L::add32(a.h, bias)};
    const wide<L> sum = wadd<L>(biased, b), dif = wsub<L>(biased, b);
    out0 = L::packs32(L::srai32(sum.l, s), L::srai32(sum.h, s));
    out1 = L::packs32(L::srai32(dif.l, s), L::srai32(dif.h, s));
}

template <typename L>
inline void pass(typename L::v *row, typename L::v bias, int shift)
{
    typedef typename L::v v;
    wide<L> t2e, t3e, y0o, y2o, y1o, y3o, y4o, y5o;
    rotate<L>(t2e, t3e, row[2], row[6], L::pair(rot0_0a, rot0_0b), L::pair(rot0_1a, rot0_1b));
    const wide<L> t0e = widen<L>(L::add16(row[0], row[4])), t1e = widen<L>(L::sub16(row[0], row[4]));
    const wide<L> x0 = wadd<L>(t0e, t3e), x3 = wsub<L>(t0e, t3e);
    const wide<L> x1 = wadd<L>(t1e, t2e), x2 = wsub<L>(t1e, t2e);
    rotate<L>(y0o, y2o, row[7], row[3], L::pair(rot2_0a, rot2_0b), L::pair(rot2_1a, rot2_1b));
    rotate<L>(y1o, y3o, row[5], row[1], L::pair(rot3_0a, rot3_0b), L::pair(rot3_1a, rot3_1b));
    const v s17 = L::add16(row[1], row[7]), s35 = L::add16(row[3], row[5]);
    rotate<L>(y4o, y5o, s17, s35, L::pair(rot1_0a, rot1_0b), L::pair(rot1_1a, rot1_1b));
    const wide<L> x4 = wadd<L>(y0o, y4o), x5 = wadd<L>(y1o, y5o);
    const wide<L> x6 = wadd<L>(y2o, y5o), x7 = wadd<L>(y3o, y4o);
    butterfly<L>(row[0], row[7], x0, x7, bias, shift);
    butterfly<L>(row[1], row[6], x1, x6, bias, shift);
    butterfly<L>(row[2], row[5], x2, x5, bias, shift);
    butterfly<L>(row[3], row[4], x3, x4, bias, shift);
}

template <typename L>
inline void interleave16(typename L::v &a, typename L::v &b)
{
    const typename L::v t = a;
    a = L::lo16(a, b);
    b = L::hi16(t, b);
}

template <typename L>
inline void interleave8(typename L::v &a, typename L::v &b)
{
    const typename L::v t = a;
    a = L::lo8(a, b);
    b = L::hi8(t, b);
}

// Both passes, the 16-bit transpose between them, and the final rows
// packed to bytes and transposed back: p[0] holds rows 0 and 1 (low and
// high 8 bytes), p[2] rows 2 and 3, p[1] rows 4 and 5, p[3] rows 6 and 7.
template <typename L>
inline void idct(typename L::v *row, typename L::v *p)
{
    pass<L>(row, L::set32(pass1_bias), pass1_shift);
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
    pass<L>(row, L::set32(pass2_bias), pass2_shift);
    p[0] = L::packus16(row[0], row[1]);
    p[1] = L::packus16(row[2], row[3]);
    p[2] = L::packus16(row[4], row[5]);
    p[3] = L::packus16(row[6], row[7]);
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

}  // namespace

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

}  // namespace quilm
