// PNG row filters undone, in plain loops and in SSE2; RGB rows widened to
// RGBA, in a plain loop and in SSSE3.
//
// The kernels work forwards and read every byte of raw before anything is
// written over it, so that a row can be unfiltered in place, or into the
// bytes just before it, as the decoder does when the rows are inflated
// into the raster's own block.
#include "png_unfilter.h"

#include <emmintrin.h>
#include <tmmintrin.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kernels.h"
#include "png_paeth.h"

namespace quilm {

static int paeth(int a, int b, int c)
{
    const int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
    if (pa <= pb && pa <= pc)
        return a;
    return pb <= pc ? b : c;
}

void png_unfilter_plain(unsigned filter, unsigned bpp, unsigned char *cur,
                        const unsigned char *raw, const unsigned char *prior, size_t n)
{
    // The left and upper-left bytes of the first pixel are zero.
    for (size_t k = 0; k < n; k++) {
        const int a = k >= bpp ? cur[k - bpp] : 0, b = prior[k], c = k >= bpp ? prior[k - bpp] : 0;
        int pred = 0;
        switch (filter) {
        case 1:
            pred = a;
            break;
        case 2:
            pred = b;
            break;
        case 3:
            pred = (a + b) >> 1;
            break;
        case 4:
            pred = paeth(a, b, c);
            break;
        default:
            break;
        }
        cur[k] = (unsigned char)(raw[k] + pred);
    }
}

// --- SSE2 -------------------------------------------------------------------

static inline __m128i load4(const unsigned char *p)
{
    int v;
    memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

static inline void store4(unsigned char *p, __m128i x)
{
    const int v = _mm_cvtsi128_si32(x);
    memcpy(p, &v, 4);
}

static inline void store3(unsigned char *p, __m128i x)
{
    const int v = _mm_cvtsi128_si32(x);
    memcpy(p, &v, 3);  // the low three bytes, on this little-endian machine
}

static void up_sse2(unsigned char *cur, const unsigned char *raw, const unsigned char *prior, size_t n)
{
    size_t k = 0;
    for (; k + 16 <= n; k += 16) {
        const __m128i x = _mm_loadu_si128((const __m128i *)(raw + k));
        const __m128i b = _mm_loadu_si128((const __m128i *)(prior + k));
        _mm_storeu_si128((__m128i *)(cur + k), _mm_add_epi8(x, b));
    }
    for (; k < n; k++)
        cur[k] = (unsigned char)(raw[k] + prior[k]);
}

// Four pixels at a time: the sums within the vector by two shifted adds,
// then the last pixel before them added to all four.
static void sub4_sse2(unsigned char *cur, const unsigned char *raw, size_t n)
{
    __m128i a = _mm_setzero_si128();
    size_t k = 0;
    for (; k + 16 <= n; k += 16) {
        __m128i x = _mm_loadu_si128((const __m128i *)(raw + k));
        x = _mm_add_epi8(x, _mm_slli_si128(x, 4));
        x = _mm_add_epi8(x, _mm_slli_si128(x, 8));
        x = _mm_add_epi8(x, a);
        _mm_storeu_si128((__m128i *)(cur + k), x);
        a = _mm_shuffle_epi32(x, 0xFF);
    }
    for (; k < n; k += 4) {
        a = _mm_add_epi8(load4(raw + k), a);
        store4(cur + k, a);
    }
}

// Three bytes a pixel, one pixel at a time through four-byte loads and
// stores; the next pixel is loaded before the store reaches its first
// byte, and the last pixel is stored in its three bytes alone.
static void sub3_sse2(unsigned char *cur, const unsigned char *raw, size_t n)
{
    __m128i a = _mm_setzero_si128(), x = load4(raw);
    size_t k = 0;
    for (; k + 3 < n; k += 3) {
        const __m128i next = load4(raw + k + 3);
        a = _mm_add_epi8(x, a);
        store4(cur + k, a);
        x = next;
    }
    store3(cur + k, _mm_add_epi8(x, a));
}

// floor((a + b) / 2) is ~avg(~a, ~b), where avg rounds up; kept as the
// complement of the row, the chain from one pixel to the next is an
// average and a subtraction.
static void avg4_sse2(unsigned char *cur, const unsigned char *raw, const unsigned char *prior, size_t n)
{
    const __m128i ones = _mm_set1_epi8(-1);
    __m128i na = ones;  // the complement of the zero pixel left of the row
    for (size_t k = 0; k < n; k += 4) {
        const __m128i t = _mm_avg_epu8(na, _mm_xor_si128(load4(prior + k), ones));
        na = _mm_sub_epi8(t, load4(raw + k));
        store4(cur + k, _mm_xor_si128(na, ones));
    }
}

static void avg3_sse2(unsigned char *cur, const unsigned char *raw, const unsigned char *prior, size_t n)
{
    const __m128i ones = _mm_set1_epi8(-1);
    __m128i na = ones, x = load4(raw);
    size_t k = 0;
    for (;; k += 3) {
        const __m128i t = _mm_avg_epu8(na, _mm_xor_si128(load4(prior + k), ones));
        if (k + 3 >= n) {
            store3(cur + k, _mm_xor_si128(_mm_sub_epi8(t, x), ones));
            return;
        }
        const __m128i next = load4(raw + k + 3);
        na = _mm_sub_epi8(t, x);
        store4(cur + k, _mm_xor_si128(na, ones));
        x = next;
    }
}

static void paeth4_sse2(unsigned char *cur, const unsigned char *raw, const unsigned char *prior, size_t n)
{
    const __m128i zero = _mm_setzero_si128(), low = _mm_set1_epi16(0xFF);
    __m128i a = zero, c = zero;
    for (size_t k = 0; k < n; k += 4) {
        const __m128i b = _mm_unpacklo_epi8(load4(prior + k), zero);
        const __m128i x = _mm_unpacklo_epi8(load4(raw + k), zero);
        a = _mm_and_si128(_mm_add_epi16(png_paeth16(a, b, c), x), low);
        store4(cur + k, _mm_packus_epi16(a, a));
        c = b;
    }
}

static void paeth3_sse2(unsigned char *cur, const unsigned char *raw, const unsigned char *prior, size_t n)
{
    const __m128i zero = _mm_setzero_si128(), low = _mm_set1_epi16(0xFF);
    __m128i a = zero, c = zero, x = load4(raw);
    size_t k = 0;
    for (;; k += 3) {
        const __m128i b = _mm_unpacklo_epi8(load4(prior + k), zero);
        a = _mm_and_si128(_mm_add_epi16(png_paeth16(a, b, c), _mm_unpacklo_epi8(x, zero)), low);
        if (k + 3 >= n) {
            store3(cur + k, _mm_packus_epi16(a, a));
            return;
        }
        x = load4(raw + k + 3);
        store4(cur + k, _mm_packus_epi16(a, a));
        c = b;
    }
}

void png_unfilter_sse2(unsigned filter, unsigned bpp, unsigned char *cur,
                       const unsigned char *raw, const unsigned char *prior, size_t n)
{
    if (n == 0 || filter == 0 || (filter != 2 && bpp != 3 && bpp != 4)) {
        if (filter == 0)
            memmove(cur, raw, n);
        else
            png_unfilter_plain(filter, bpp, cur, raw, prior, n);
        return;
    }
    switch (filter * 8 + bpp) {
    case 1 * 8 + 3:
        sub3_sse2(cur, raw, n);
        break;
    case 1 * 8 + 4:
        sub4_sse2(cur, raw, n);
        break;
    case 3 * 8 + 3:
        avg3_sse2(cur, raw, prior, n);
        break;
    case 3 * 8 + 4:
        avg4_sse2(cur, raw, prior, n);
        break;
    case 4 * 8 + 3:
        paeth3_sse2(cur, raw, prior, n);
        break;
    case 4 * 8 + 4:
        paeth4_sse2(cur, raw, prior, n);
        break;
    default:
        up_sse2(cur, raw, prior, n);
        break;
    }
}

// --- RGB to RGBA --------------------------------------------------------------

void png_rgb_to_rgba_plain(const unsigned char *rgb, unsigned char *rgba, size_t n)
{
    for (size_t i = 0; i < n; i++, rgb += 3, rgba += 4) {
        const uint32_t v = (uint32_t)rgb[0] | (uint32_t)rgb[1] << 8 | (uint32_t)rgb[2] << 16 | 0xFF000000u;
        memcpy(rgba, &v, 4);
    }
}

// Four pixels a shuffle: 12 bytes of the 16 loaded spread over 16, alpha
// set by an or.
__attribute__((target("ssse3"))) void png_rgb_to_rgba_ssse3(const unsigned char *rgb,
                                                            unsigned char *rgba, size_t n)
{
    const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i alpha = _mm_set1_epi32((int)0xFF000000u);
    size_t i = 0;
    for (; i + 4 <= n; i += 4, rgb += 12, rgba += 16) {
        const __m128i x = _mm_loadu_si128((const __m128i *)rgb);
        _mm_storeu_si128((__m128i *)rgba, _mm_or_si128(_mm_shuffle_epi8(x, spread), alpha));
    }
    png_rgb_to_rgba_plain(rgb, rgba, n - i);
}

void png_decoder_choose_kernels(unsigned features, kernel_table *t)
{
    t->png_unfilter = features & CPU_SSE2 ? png_unfilter_sse2 : png_unfilter_plain;
    t->png_rgb_to_rgba = features & CPU_SSSE3 ? png_rgb_to_rgba_ssse3 : png_rgb_to_rgba_plain;
}

}  // namespace quilm
