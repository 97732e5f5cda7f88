// The Paeth predictor in SSE2, for the PNG decoder's unfiltering and the
// PNG writer's filtering alike.
#ifndef QUILM_PNG_PAETH_H
#define QUILM_PNG_PAETH_H

#include <emmintrin.h>

namespace quilm {

static inline __m128i png_abs16(__m128i x)
{
    return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x));
}

// The Paeth predictor on eight 16-bit lanes, a left, b above, c above
// left: a if it is nearest to a + b - c, else b if that is nearer than c,
// else c.
static inline __m128i png_paeth16(__m128i a, __m128i b, __m128i c)
{
    const __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
    const __m128i pa = png_abs16(bc), pb = png_abs16(ac), pc = png_abs16(_mm_add_epi16(ac, bc));
    const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    const __m128i use_c = _mm_cmpgt_epi16(pb, pc);
    const __m128i b_or_c = _mm_xor_si128(b, _mm_and_si128(_mm_xor_si128(b, c), use_c));
    return _mm_xor_si128(a, _mm_and_si128(_mm_xor_si128(a, b_or_c), not_a));
}

}  // namespace quilm

#endif
