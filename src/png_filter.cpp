// The PNG writer's rows: each copied from its row source, given the
// filter stb would choose for it, and filtered as far as the compressor
// asks.
#include "png_filter.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <emmintrin.h>

#include "png_paeth.h"

namespace quilm {

// Opening sets up two raw row copies in one block, and making then works as a resumable loop:
// fetch a strip of rows, copy one row, pick its filter, emit the filter byte, then emit filtered
// bytes until the row or the room runs out. Filters read only the raw copies and never their own
// output, so a row may be cut at any byte between calls. A restart must come before a second pass
// over the same rows.
static size_t png_row_copy_size(size_t row_bytes) { return png_row_front + row_bytes + 32; }

int png_rows_open(png_rows *r, const row_source *src)
{
    memset(r, 0, sizeof *r);
    r->src = src;
    r->row_bytes = (size_t)src->width * 4;
    r->height = src->height;
    size_t one = png_row_copy_size(r->row_bytes);
    // The zeros matter: nothing later writes the bytes in front of either copy, and the first row
    // is filtered against prev as it stands here.
    r->block = (unsigned char *)calloc(2, one);
    if (!r->block)
        return 0;
    r->cur = r->block + png_row_front;
    r->prev = r->block + one + png_row_front;
    return 1;
}

void png_rows_restart(png_rows *r)
{
    memset(r->prev, 0, r->row_bytes);
    r->y = 0;
    // Forces a new fetch: strip_y keeps its old value, so with strip_y at 64 the range test alone
    // would take row 0 for a row already held.
    r->strip = nullptr;
    r->strip_n = 0;
    r->in_row = 0;
}

static inline __m128i png_paeth8(__m128i a, __m128i b, __m128i c)
{
    // Widened to 16 bits because a + b - 2c spans -510 to 510; the result is one of the input
    // bytes, so packing back loses nothing.
    const __m128i zero = _mm_setzero_si128();
    __m128i lo = png_paeth16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
    __m128i hi = png_paeth16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
    return _mm_packus_epi16(lo, hi);
}

// (a + b) >> 1 on bytes.
static inline __m128i png_average(__m128i a, __m128i b)
{
    // The vector average rounds up, so 1 is taken off when the sum is odd: 3 and 4 average to 4,
    // their low bits differ, and the result is 3.
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

// Filter `type` applied to the 16 bytes at offset i of the row.
static inline __m128i png_filter16(int type, const unsigned char *cur, const unsigned char *prev, size_t i)
{
    __m128i z = _mm_loadu_si128((const __m128i *)(cur + i));
    switch (type) {
    case 0:
        return z;
    case 1:
        // At i = 0 this reads four of the zero bytes kept before the row.
        return _mm_sub_epi8(z, _mm_loadu_si128((const __m128i *)(cur + i - 4)));
    case 2:
        return _mm_sub_epi8(z, _mm_loadu_si128((const __m128i *)(prev + i)));
    case 3:
        return _mm_sub_epi8(z, png_average(_mm_loadu_si128((const __m128i *)(cur + i - 4)),
                                           _mm_loadu_si128((const __m128i *)(prev + i))));
    default:
        return _mm_sub_epi8(z, png_paeth8(_mm_loadu_si128((const __m128i *)(cur + i - 4)),
                                          _mm_loadu_si128((const __m128i *)(prev + i)),
                                          _mm_loadu_si128((const __m128i *)(prev + i - 4))));
    }
}

// stb's choice: the first filter with the least sum of the filtered bytes
// taken as signed magnitudes.  |(signed char)x| is the distance of x ^ 0x80
// from 0x80.
static int png_choose_filter(const unsigned char *cur, const unsigned char *prev, size_t row_bytes)
{
    static const unsigned char lanes[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                            0xff, 0xff, 0xff, 0xff, 0xff};
    const __m128i bias = _mm_set1_epi8((char)0x80);
    __m128i sum[5];
    for (int t = 0; t < 5; t++)
        sum[t] = _mm_setzero_si128();
    for (size_t i = 0; i < row_bytes; i += 16) {
        __m128i keep = _mm_set1_epi8(-1);
        // Masks off what lies past the row: with 4 bytes left the load starts at lanes + 12,
        // giving 4 ones bytes and 12 zeros. A zeroed byte costs nothing.
        if (row_bytes - i < 16)
            keep = _mm_loadu_si128((const __m128i *)(lanes + 16 - (row_bytes - i)));
        __m128i z = _mm_loadu_si128((const __m128i *)(cur + i));
        __m128i a = _mm_loadu_si128((const __m128i *)(cur + i - 4));
        __m128i b = _mm_loadu_si128((const __m128i *)(prev + i));
        __m128i c = _mm_loadu_si128((const __m128i *)(prev + i - 4));
        __m128i f[5];
        f[0] = z;
        f[1] = _mm_sub_epi8(z, a);
        f[2] = _mm_sub_epi8(z, b);
        f[3] = _mm_sub_epi8(z, png_average(a, b));
        f[4] = _mm_sub_epi8(z, png_paeth8(a, b, c));
        // For example 0xff, or -1, becomes 0x7f, at distance 1 from 0x80.
        for (int t = 0; t < 5; t++)
            sum[t] = _mm_add_epi64(sum[t], _mm_sad_epu8(_mm_xor_si128(_mm_and_si128(f[t], keep), bias), bias));
    }
    int best = 0;
    uint64_t best_cost = 0x7fffffff;
    for (int t = 0; t < 5; t++) {
        uint64_t v[2];
        _mm_storeu_si128((__m128i *)v, sum[t]);
        // Strictly less, so a tie keeps the lower filter number, and filter 0 stands if no sum is
        // below the starting cost.
        if (v[0] + v[1] < best_cost) {
            best_cost = v[0] + v[1];
            best = t;
        }
    }
    return best;
}

// Bytes [from, to) of the current row through filter `type`, to dst; up
// to 15 bytes past dst + (to - from) may be overwritten.
static void png_filter_span(int type, const unsigned char *cur, const unsigned char *prev, size_t from,
                            size_t to, unsigned char *dst)
{
    if (type == 0) {
        memcpy(dst, cur + from, to - from);
        return;
    }
    for (size_t i = from; i < to; i += 16, dst += 16)
        _mm_storeu_si128((__m128i *)dst, png_filter16(type, cur, prev, i));
}

size_t png_rows_make(png_rows *r, unsigned char *dst, size_t room)
{
    size_t made = 0;
    while (made < room && r->y < r->height) {
        if (!r->in_row) {
            if (r->y >= r->strip_y + r->strip_n || !r->strip) {
                int n = r->height - r->y;
                if (n > row_source_max_rows)
                    n = row_source_max_rows;
                r->strip = r->src->rows(r->src, r->y, n);
                r->strip_y = r->y;
                r->strip_n = n;
            }
            memcpy(r->cur, r->strip + (size_t)(r->y - r->strip_y) * r->row_bytes, r->row_bytes);
            r->filter = png_choose_filter(r->cur, r->prev, r->row_bytes);
            dst[made++] = (unsigned char)r->filter;
            r->in_row = 1;
            r->done = 0;
            // Back to the loop test, since the filter byte may have used the last of the room.
            continue;
        }
        // With a 40-byte row and room for 30, the first call gives the filter byte and 29 bytes,
        // and the next call resumes at done = 29.
        size_t n = r->row_bytes - r->done;
        if (n > room - made)
            n = room - made;
        png_filter_span(r->filter, r->cur, r->prev, r->done, r->done + n, dst + made);
        made += n;
        r->done += n;
        if (r->done == r->row_bytes) {
            // Swapping the pointers makes this raw row the one above the next without copying;
            // block still holds the address to free.
            unsigned char *t = r->cur;
            r->cur = r->prev;
            r->prev = t;
            r->in_row = 0;
            r->y++;
        }
    }
    return made;
}

}  // namespace quilm
