// The hashes the PNG writer's match finder looks positions up by, computed
// ahead in vectors.
#include <stdint.h>
#include <string.h>

#include <emmintrin.h>
#include <immintrin.h>

#include "kernels.h"
#include "png_match.h"

namespace quilm {

// The hash on every 32-bit lane of *v, for vectors of either width (in
// place: a 32-byte vector is no argument for code built without AVX).
typedef uint32_t png_lanes4 __attribute__((vector_size(16)));
typedef uint32_t png_lanes8 __attribute__((vector_size(32)));

template <typename V>
__attribute__((always_inline)) static inline void png_hash_lanes(V *v)
{
    V h = *v;
    h ^= h << 3;
    h += h >> 5;
    h ^= h << 4;
    h += h >> 17;
    h ^= h << 25;
    h += h >> 6;
    *v = h & (png_hash_size - 1);
}

// Position by position: the three bytes at it, low byte first.
static void png_hash_plain(const unsigned char *p, uint16_t *out, size_t n)
{
    for (size_t k = 0; k < (n + 15) / 16 * 16; k++) {
        png_lanes4 h = {(uint32_t)p[k] | (uint32_t)p[k + 1] << 8 | (uint32_t)p[k + 2] << 16, 0, 0, 0};
        png_hash_lanes(&h);
        out[k] = (uint16_t)h[0];
    }
}

static inline __m128i png_hash4(__m128i v)
{
    png_lanes4 h = (png_lanes4)v;
    png_hash_lanes(&h);
    return (__m128i)h;
}

static void png_hash_sse2(const unsigned char *p, uint16_t *out, size_t n)
{
    const __m128i low3 = _mm_set1_epi32(0xffffff);
    for (size_t k = 0; k < n; k += 16, p += 16, out += 16) {
        // Vector j holds positions j, j + 4, j + 8, j + 12.
        __m128i h[4];
        for (int j = 0; j < 4; j++)
            h[j] = png_hash4(_mm_and_si128(_mm_loadu_si128((const __m128i *)(p + j)), low3));
        __m128i t0 = _mm_unpacklo_epi32(h[0], h[1]), t1 = _mm_unpacklo_epi32(h[2], h[3]);
        __m128i t2 = _mm_unpackhi_epi32(h[0], h[1]), t3 = _mm_unpackhi_epi32(h[2], h[3]);
        _mm_storeu_si128((__m128i *)out,
                         _mm_packs_epi32(_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1)));
        _mm_storeu_si128((__m128i *)(out + 8),
                         _mm_packs_epi32(_mm_unpacklo_epi64(t2, t3), _mm_unpackhi_epi64(t2, t3)));
    }
}

__attribute__((target("avx2"))) static inline __m256i png_hash8(__m256i v)
{
    png_lanes8 h = (png_lanes8)v;
    png_hash_lanes(&h);
    return (__m256i)h;
}

__attribute__((target("avx2"))) static void png_hash_avx2(const unsigned char *p, uint16_t *out, size_t n)
{
    // Bytes k, k + 1, k + 2 of the 16 loaded into lane k of eight.
    const __m256i pick = _mm256_setr_epi8(0, 1, 2, -1, 1, 2, 3, -1, 2, 3, 4, -1, 3, 4, 5, -1, 4, 5, 6, -1, 5, 6,
                                          7, -1, 6, 7, 8, -1, 7, 8, 9, -1);
    for (size_t k = 0; k < n; k += 16, p += 16, out += 16) {
        __m256i a = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)p));
        __m256i b = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)(p + 8)));
        a = png_hash8(_mm256_shuffle_epi8(a, pick));
        b = png_hash8(_mm256_shuffle_epi8(b, pick));
        _mm256_storeu_si256((__m256i *)out, _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xd8));
    }
}


void png_match_choose_kernels(unsigned features, kernel_table *t)
{
    t->png_hash = features & CPU_AVX2 ? png_hash_avx2 : features & CPU_SSE2 ? png_hash_sse2 : png_hash_plain;
}

}  // namespace quilm
