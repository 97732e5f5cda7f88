// The 32-bit BMP writer.
#include "bmp_writer.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <emmintrin.h>

namespace quilm {

// Output is handed on in blocks of about this size.
static const size_t bmp_block = (size_t)1 << 20;

static unsigned char *put16(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    return p + 2;
}

static unsigned char *put32(unsigned char *p, uint32_t v)
{
    p = put16(p, v & 0xFFFF);
    return put16(p, v >> 16);
}

// File header (14 bytes) and V4 bitmap header (108 bytes).
static const size_t bmp_header_size = 14 + 108;

static void bmp_header(unsigned char *h, int width, int height)
{
    unsigned char *p = h;
    *p++ = 'B';
    *p++ = 'M';
    p = put32(p, (uint32_t)(bmp_header_size + (size_t)width * (size_t)height * 4));
    p = put32(p, 0);  // two reserved fields
    p = put32(p, (uint32_t)bmp_header_size);
    p = put32(p, 108);
    p = put32(p, (uint32_t)width);
    p = put32(p, (uint32_t)height);
    p = put16(p, 1);   // planes
    p = put16(p, 32);  // bits per pixel
    p = put32(p, 3);   // BI_BITFIELDS
    for (int k = 0; k < 5; k++)
        p = put32(p, 0);  // image size, resolutions, palette counts
    const uint32_t masks[4] = {0xFF0000u, 0xFF00u, 0xFFu, 0xFF000000u};
    for (uint32_t m : masks)
        p = put32(p, m);
    for (int k = 0; k < 13; k++)
        p = put32(p, 0);  // colour space, its end points and gammas
}

// n pixels R, G, B, A as B, G, R, A.
static void bmp_swap_red_blue(unsigned char *d, const unsigned char *s, int n)
{
    const __m128i keep = _mm_set1_epi32((int)0xFF00FF00u), low = _mm_set1_epi32(0xFF);
    int x = 0;
    for (; x + 4 <= n; x += 4) {
        const __m128i v = _mm_loadu_si128((const __m128i *)(s + (size_t)x * 4));
        const __m128i swapped =
            _mm_or_si128(_mm_and_si128(v, keep),
                         _mm_or_si128(_mm_and_si128(_mm_srli_epi32(v, 16), low),
                                      _mm_slli_epi32(_mm_and_si128(v, low), 16)));
        _mm_storeu_si128((__m128i *)(d + (size_t)x * 4), swapped);
    }
    for (; x < n; x++) {
        const unsigned char *p = s + (size_t)x * 4;
        unsigned char *q = d + (size_t)x * 4;
        q[0] = p[2];
        q[1] = p[1];
        q[2] = p[0];
        q[3] = p[3];
    }
}

int bmp_write(const row_source *src, const byte_sink *out)
{
    const int w = src->width, h = src->height;
    const size_t row_bytes = (size_t)w * 4;
    // At least the header and one row.
    const size_t size = row_bytes + bmp_header_size > bmp_block ? row_bytes + bmp_header_size : bmp_block;
    unsigned char *block = (unsigned char *)malloc(size);
    if (!block)
        return 0;
    bmp_header(block, w, h);
    size_t used = bmp_header_size;
    // Rows bottom up, a strip at a time.
    for (int end = h; end > 0;) {
        const int n = end < row_source_max_rows ? end : row_source_max_rows;
        const unsigned char *strip = src->rows(src, end - n, n);
        for (int k = n - 1; k >= 0; k--) {
            if (used + row_bytes > size) {
                out->write(out->context, block, used);
                used = 0;
            }
            bmp_swap_red_blue(block + used, strip + (size_t)k * row_bytes, w);
            used += row_bytes;
        }
        end -= n;
    }
    out->write(out->context, block, used);
    free(block);
    return 1;
}

}  // namespace quilm
