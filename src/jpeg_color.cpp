// The JPEG decoder's upsamplers and its conversion from YCbCr to RGBA,
// with stb_image's arithmetic.  The upsamplers' sums are exact in 16 bits,
// so every variant gives the same bytes however it groups them; the
// conversion keeps stb's own two forms, 16-bit and scalar, for the
// pixels it gives each.
#include <immintrin.h>
#include <string.h>

#include "jpeg_idct.h"

namespace quilm {

namespace {

// The conversion's constants: 12-bit fixed point for the 16-bit form,
// shifted by another 8 bits for the scalar one, as stb_image rounds them.
const int cr_r = 5743, cr_g = -2925, cb_g = -1410, cb_b = 7258;

unsigned char clamp255(int v)
{
    return (unsigned char)(v < 0 ? 0 : v > 255 ? 255 : v);
}

// stb's scalar form, for the pixels past the last whole group of 8.
void ycc_scalar(unsigned char *out, const unsigned char *y, const unsigned char *cb,
                const unsigned char *cr, int from, int count)
{
    for (int i = from; i < count; i++) {
        const int y_fixed = (y[i] << 20) + (1 << 19);
        const int r_ = cr[i] - 128, b_ = cb[i] - 128;
        const int r = y_fixed + r_ * (cr_r * 256);
        // stb keeps only the upper 16 bits of Cb's share of green.
        const int g = (int)((unsigned)(y_fixed + r_ * (cr_g * 256)) +
                            ((unsigned)(b_ * (cb_g * 256)) & 0xFFFF0000u));
        const int b = y_fixed + b_ * (cb_b * 256);
        out[4 * i + 0] = clamp255(r >> 20);
        out[4 * i + 1] = clamp255(g >> 20);
        out[4 * i + 2] = clamp255(b >> 20);
        out[4 * i + 3] = 255;
    }
}

// The high 16 bits of a 16 x 16-bit product, as the vector multiply.
int mulhi(int a, int b)
{
    return (a * b) >> 16;
}

// stb's 16-bit form, lane by lane, for pixels [from, to) of the whole
// groups of 8.
void ycc16(unsigned char *out, const unsigned char *y, const unsigned char *cb,
           const unsigned char *cr, int from, int to)
{
    for (int i = from; i < to; i++) {
        const int yw = y[i] * 16 + 8, crw = (cr[i] - 128) * 256, cbw = (cb[i] - 128) * 256;
        out[4 * i + 0] = clamp255((yw + mulhi(cr_r, crw)) >> 4);
        out[4 * i + 1] = clamp255((yw + mulhi(cb_g, cbw) + mulhi(cr_g, crw)) >> 4);
        out[4 * i + 2] = clamp255((yw + mulhi(cb_b, cbw)) >> 4);
        out[4 * i + 3] = 255;
    }
}

}  // namespace

void jpeg_ycc_rgba_plain(unsigned char *out, const unsigned char *y, const unsigned char *cb,
                         const unsigned char *cr, int count)
{
    const int groups = count & ~7;
    ycc16(out, y, cb, cr, 0, groups);
    ycc_scalar(out, y, cb, cr, groups, count);
}

namespace {

// Eight pixels' R, G, B (16-bit lanes, before saturation) to RGBA bytes.
inline void store_rgba8(unsigned char *out, __m128i r, __m128i g, __m128i b)
{
    const __m128i rb = _mm_packus_epi16(r, b), ga = _mm_packus_epi16(g, _mm_set1_epi16(255));
    const __m128i t0 = _mm_unpacklo_epi8(rb, ga), t1 = _mm_unpackhi_epi8(rb, ga);
    _mm_storeu_si128((__m128i *)out, _mm_unpacklo_epi16(t0, t1));
    _mm_storeu_si128((__m128i *)(out + 16), _mm_unpackhi_epi16(t0, t1));
}

inline void ycc8_sse2(unsigned char *out, const unsigned char *y, const unsigned char *cb,
                      const unsigned char *cr)
{
    const __m128i flip = _mm_set1_epi8(-0x80), zero = _mm_setzero_si128();
    const __m128i yw = _mm_srli_epi16(_mm_unpacklo_epi8(_mm_set1_epi8(-0x80), _mm_loadl_epi64((const __m128i *)y)), 4);
    const __m128i crw = _mm_unpacklo_epi8(zero, _mm_xor_si128(_mm_loadl_epi64((const __m128i *)cr), flip));
    const __m128i cbw = _mm_unpacklo_epi8(zero, _mm_xor_si128(_mm_loadl_epi64((const __m128i *)cb), flip));
    const __m128i r = _mm_add_epi16(_mm_mulhi_epi16(_mm_set1_epi16(cr_r), crw), yw);
    const __m128i g = _mm_add_epi16(_mm_add_epi16(_mm_mulhi_epi16(_mm_set1_epi16(cb_g), cbw), yw),
                                    _mm_mulhi_epi16(crw, _mm_set1_epi16(cr_g)));
    const __m128i b = _mm_add_epi16(yw, _mm_mulhi_epi16(cbw, _mm_set1_epi16(cb_b)));
    store_rgba8(out, _mm_srai_epi16(r, 4), _mm_srai_epi16(g, 4), _mm_srai_epi16(b, 4));
}

}  // namespace

void jpeg_ycc_rgba_sse2(unsigned char *out, const unsigned char *y, const unsigned char *cb,
                        const unsigned char *cr, int count)
{
    const int groups = count & ~7;
    for (int i = 0; i < groups; i += 8)
        ycc8_sse2(out + 4 * i, y + i, cb + i, cr + i);
    ycc_scalar(out, y, cb, cr, groups, count);
}

// A row of the picture is written once and read by nothing soon after,
// so the AVX2 variant writes its whole groups of 16 pixels around the
// caches (the picture's first write would otherwise read every line of
// it first): from the first pixel at a 32-byte boundary on, the pixels
// before it in stb's 16-bit form one by one.
__attribute__((target("avx2"))) void jpeg_ycc_rgba_avx2(unsigned char *out, const unsigned char *y,
                                                         const unsigned char *cb,
                                                         const unsigned char *cr, int count)
{
    const int groups = count & ~7;
    int i = (int)((-(uintptr_t)out & 31) / 4);
    i = i < groups ? i : groups;
    ycc16(out, y, cb, cr, 0, i);
    const __m256i bias = _mm256_set1_epi16(128), alpha = _mm256_set1_epi16(255);
    for (; i + 16 <= groups; i += 16) {
        const __m256i yw = _mm256_add_epi16(
            _mm256_slli_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(y + i))), 4),
            _mm256_set1_epi16(8));
        const __m256i crw = _mm256_slli_epi16(
            _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(cr + i))), bias), 8);
        const __m256i cbw = _mm256_slli_epi16(
            _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(cb + i))), bias), 8);
        const __m256i r = _mm256_srai_epi16(
            _mm256_add_epi16(_mm256_mulhi_epi16(_mm256_set1_epi16(cr_r), crw), yw), 4);
        const __m256i g = _mm256_srai_epi16(
            _mm256_add_epi16(_mm256_add_epi16(_mm256_mulhi_epi16(_mm256_set1_epi16(cb_g), cbw), yw),
                             _mm256_mulhi_epi16(crw, _mm256_set1_epi16(cr_g))), 4);
        const __m256i b = _mm256_srai_epi16(
            _mm256_add_epi16(yw, _mm256_mulhi_epi16(cbw, _mm256_set1_epi16(cb_b))), 4);
        // Per 128-bit half: R and B of its 8 pixels, then G and alpha.
        const __m256i rb = _mm256_packus_epi16(r, b), ga = _mm256_packus_epi16(g, alpha);
        const __m256i t0 = _mm256_unpacklo_epi8(rb, ga), t1 = _mm256_unpackhi_epi8(rb, ga);
        const __m256i o0 = _mm256_unpacklo_epi16(t0, t1), o1 = _mm256_unpackhi_epi16(t0, t1);
        _mm256_stream_si256((__m256i *)(out + 4 * i), _mm256_permute2x128_si256(o0, o1, 0x20));
        _mm256_stream_si256((__m256i *)(out + 4 * i + 32), _mm256_permute2x128_si256(o0, o1, 0x31));
    }
    _mm_sfence();
    for (; i + 8 <= groups; i += 8)
        ycc8_sse2(out + 4 * i, y + i, cb + i, cr + i);
    ycc16(out, y, cb, cr, i, groups);
    ycc_scalar(out, y, cb, cr, groups, count);
}

// Upsampling.  hv2: each pair of outputs from the sums t = 3 * near + far
// of a sample and its neighbours, (3 * t[i] + t[i -+ 1] + 8) / 16, the
// neighbours beyond the row's ends being the end samples themselves.

namespace {

// The outputs of samples [from, to), the edges' neighbours repeated.
inline void hv2_samples(unsigned char *out, const unsigned char *near, const unsigned char *far,
                        int w, int from, int to)
{
    for (int i = from; i < to; i++) {
        const int t = 3 * near[i] + far[i];
        const int l = i > 0 ? 3 * near[i - 1] + far[i - 1] : t;
        const int r = i < w - 1 ? 3 * near[i + 1] + far[i + 1] : t;
        out[2 * i] = (unsigned char)((3 * t + l + 8) >> 4);
        out[2 * i + 1] = (unsigned char)((3 * t + r + 8) >> 4);
    }
}

inline __m128i sums8(const unsigned char *near, const unsigned char *far)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i n = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)near), zero);
    const __m128i f = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)far), zero);
    return _mm_add_epi16(_mm_add_epi16(n, _mm_add_epi16(n, n)), f);
}

// Samples i, i + 1, ... eight at a time while both neighbours of each
// lie in the row; returns the first sample left.
inline int hv2_run_sse2(unsigned char *out, const unsigned char *near, const unsigned char *far,
                        int w, int i)
{
    const __m128i eight = _mm_set1_epi16(8);
    for (; i + 8 <= w - 1; i += 8) {
        const __m128i t = sums8(near + i, far + i), l = sums8(near + i - 1, far + i - 1);
        const __m128i r = sums8(near + i + 1, far + i + 1);
        const __m128i t3 = _mm_add_epi16(_mm_add_epi16(t, _mm_add_epi16(t, t)), eight);
        const __m128i even = _mm_srli_epi16(_mm_add_epi16(t3, l), 4);
        const __m128i odd = _mm_srli_epi16(_mm_add_epi16(t3, r), 4);
        _mm_storeu_si128((__m128i *)(out + 2 * i),
                         _mm_packus_epi16(_mm_unpacklo_epi16(even, odd), _mm_unpackhi_epi16(even, odd)));
    }
    return i;
}

__attribute__((target("avx2"))) inline __m256i sums16(const unsigned char *near, const unsigned char *far)
{
    const __m256i n = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)near));
    const __m256i f = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)far));
    return _mm256_add_epi16(_mm256_add_epi16(n, _mm256_add_epi16(n, n)), f);
}

}  // namespace

void jpeg_up_hv2_plain(unsigned char *out, const unsigned char *near, const unsigned char *far, int w)
{
    hv2_samples(out, near, far, w, 0, w);
}

void jpeg_up_hv2_sse2(unsigned char *out, const unsigned char *near, const unsigned char *far, int w)
{
    const int i = hv2_run_sse2(out, near, far, w, 1);
    hv2_samples(out, near, far, w, 0, 1);
    hv2_samples(out, near, far, w, i, w);
}

__attribute__((target("avx2"))) void jpeg_up_hv2_avx2(unsigned char *out, const unsigned char *near,
                                                       const unsigned char *far, int w)
{
    int i = 1;
    const __m256i eight = _mm256_set1_epi16(8);
    for (; i + 16 <= w - 1; i += 16) {
        const __m256i t = sums16(near + i, far + i), l = sums16(near + i - 1, far + i - 1);
        const __m256i r = sums16(near + i + 1, far + i + 1);
        const __m256i t3 = _mm256_add_epi16(_mm256_add_epi16(t, _mm256_add_epi16(t, t)), eight);
        const __m256i even = _mm256_srli_epi16(_mm256_add_epi16(t3, l), 4);
        const __m256i odd = _mm256_srli_epi16(_mm256_add_epi16(t3, r), 4);
        _mm256_storeu_si256((__m256i *)(out + 2 * i),
                            _mm256_packus_epi16(_mm256_unpacklo_epi16(even, odd),
                                                _mm256_unpackhi_epi16(even, odd)));
    }
    i = hv2_run_sse2(out, near, far, w, i);
    hv2_samples(out, near, far, w, 0, 1);
    hv2_samples(out, near, far, w, i, w);
}

// h2: out[2i] = (3 * in[i] + in[i - 1] + 2) / 4 and out[2i + 1] =
// (3 * in[i] + in[i + 1] + 2) / 4 inside the row; at its ends stb repeats
// the end samples and weighs the last even output 3:1 the wrong way round.

namespace {

inline void h2_ends(unsigned char *out, const unsigned char *in, int w)
{
    if (w == 1) {
        out[0] = out[1] = in[0];
        return;
    }
    out[0] = in[0];
    out[1] = (unsigned char)((3 * in[0] + in[1] + 2) >> 2);
    out[2 * (w - 1)] = (unsigned char)((3 * in[w - 2] + in[w - 1] + 2) >> 2);
    out[2 * w - 1] = in[w - 1];
}

inline void h2_inside(unsigned char *out, const unsigned char *in, int from, int to)
{
    for (int i = from; i < to; i++) {
        const int n = 3 * in[i] + 2;
        out[2 * i] = (unsigned char)((n + in[i - 1]) >> 2);
        out[2 * i + 1] = (unsigned char)((n + in[i + 1]) >> 2);
    }
}

}  // namespace

void jpeg_up_h2_plain(unsigned char *out, const unsigned char *in, int w)
{
    h2_inside(out, in, 1, w - 1);
    h2_ends(out, in, w);
}

void jpeg_up_h2_sse2(unsigned char *out, const unsigned char *in, int w)
{
    int i = 1;
    const __m128i zero = _mm_setzero_si128(), two = _mm_set1_epi16(2);
    for (; i + 8 <= w - 1; i += 8) {
        const __m128i t = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)(in + i)), zero);
        const __m128i l = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)(in + i - 1)), zero);
        const __m128i r = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)(in + i + 1)), zero);
        const __m128i t3 = _mm_add_epi16(_mm_add_epi16(t, _mm_add_epi16(t, t)), two);
        const __m128i even = _mm_srli_epi16(_mm_add_epi16(t3, l), 2);
        const __m128i odd = _mm_srli_epi16(_mm_add_epi16(t3, r), 2);
        _mm_storeu_si128((__m128i *)(out + 2 * i),
                         _mm_packus_epi16(_mm_unpacklo_epi16(even, odd), _mm_unpackhi_epi16(even, odd)));
    }
    h2_inside(out, in, i, w - 1);
    h2_ends(out, in, w);
}

__attribute__((target("avx2"))) void jpeg_up_h2_avx2(unsigned char *out, const unsigned char *in, int w)
{
    int i = 1;
    const __m256i two = _mm256_set1_epi16(2);
    for (; i + 16 <= w - 1; i += 16) {
        const __m256i t = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(in + i)));
        const __m256i l = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(in + i - 1)));
        const __m256i r = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(in + i + 1)));
        const __m256i t3 = _mm256_add_epi16(_mm256_add_epi16(t, _mm256_add_epi16(t, t)), two);
        const __m256i even = _mm256_srli_epi16(_mm256_add_epi16(t3, l), 2);
        const __m256i odd = _mm256_srli_epi16(_mm256_add_epi16(t3, r), 2);
        _mm256_storeu_si256((__m256i *)(out + 2 * i),
                            _mm256_packus_epi16(_mm256_unpacklo_epi16(even, odd),
                                                _mm256_unpackhi_epi16(even, odd)));
    }
    h2_inside(out, in, i, w - 1);
    h2_ends(out, in, w);
}

// v2: (3 * near + far + 2) / 4.

void jpeg_up_v2_plain(unsigned char *out, const unsigned char *near, const unsigned char *far, int w)
{
    for (int i = 0; i < w; i++)
        out[i] = (unsigned char)((3 * near[i] + far[i] + 2) >> 2);
}

void jpeg_up_v2_sse2(unsigned char *out, const unsigned char *near, const unsigned char *far, int w)
{
    int i = 0;
    const __m128i zero = _mm_setzero_si128(), two = _mm_set1_epi16(2);
    for (; i + 16 <= w; i += 16) {
        const __m128i n = _mm_loadu_si128((const __m128i *)(near + i));
        const __m128i f = _mm_loadu_si128((const __m128i *)(far + i));
        __m128i lo = _mm_unpacklo_epi8(n, zero), hi = _mm_unpackhi_epi8(n, zero);
        lo = _mm_add_epi16(_mm_add_epi16(lo, _mm_add_epi16(lo, lo)), _mm_add_epi16(_mm_unpacklo_epi8(f, zero), two));
        hi = _mm_add_epi16(_mm_add_epi16(hi, _mm_add_epi16(hi, hi)), _mm_add_epi16(_mm_unpackhi_epi8(f, zero), two));
        _mm_storeu_si128((__m128i *)(out + i), _mm_packus_epi16(_mm_srli_epi16(lo, 2), _mm_srli_epi16(hi, 2)));
    }
    jpeg_up_v2_plain(out + i, near + i, far + i, w - i);
}

__attribute__((target("avx2"))) void jpeg_up_v2_avx2(unsigned char *out, const unsigned char *near,
                                                      const unsigned char *far, int w)
{
    int i = 0;
    const __m256i two = _mm256_set1_epi16(2);
    for (; i + 16 <= w; i += 16) {
        const __m256i n = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(near + i)));
        const __m256i f = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *)(far + i)));
        const __m256i s = _mm256_srli_epi16(
            _mm256_add_epi16(_mm256_add_epi16(n, _mm256_add_epi16(n, n)), _mm256_add_epi16(f, two)), 2);
        const __m256i p = _mm256_packus_epi16(s, s);  // per half: its 8 bytes twice
        _mm_storeu_si128((__m128i *)(out + i),
                         _mm256_castsi256_si128(_mm256_permute4x64_epi64(p, 0x08)));
    }
    jpeg_up_v2_plain(out + i, near + i, far + i, w - i);
}

}  // namespace quilm
