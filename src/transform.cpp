// Quarter turns and mirrors: every placement is one map from output
// pixels to source pixels, run by one of two kernels chosen once, outside
// the loops, each in a plain and an SSE2 variant.
#include "transform.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <emmintrin.h>

#include "kernels.h"

namespace quilm {

// A row of n pixels read right to left from `last` (the source pixel that
// becomes the first one).
static void pix_reverse_row_plain(unsigned char *d, const unsigned char *last, int n)
{
    for (int x = 0; x < n; x++)
        pix_store(d + (size_t)x * 4, pix_load(last - (size_t)x * 4));
}

// The same, four pixels at a time.
static void pix_reverse_row_sse2(unsigned char *d, const unsigned char *last, int n)
{
    int x = 0;
    for (; x + 4 <= n; x += 4) {
        __m128i v = _mm_loadu_si128((const __m128i *)(last - (size_t)(x + 3) * 4));
        _mm_storeu_si128((__m128i *)(d + (size_t)x * 4), _mm_shuffle_epi32(v, 0x1B));
    }
    pix_reverse_row_plain(d + (size_t)x * 4, last - (size_t)x * 4, n - x);
}

// Output pixels of a transposing map one by one: all those of rows from
// h4 on, and in the rows above it those of columns from w4 on.
static void pix_map_transposing_edges(const unsigned char *s, unsigned char *d, int out_w, int out_h,
                                      ptrdiff_t start, ptrdiff_t col_step, ptrdiff_t row_step, int w4,
                                      int h4)
{
    for (int y = 0; y < out_h; y++) {
        const int x_from = y < h4 ? w4 : 0;
        const ptrdiff_t at = start + (ptrdiff_t)y * row_step;
        unsigned char *o = d + (size_t)y * out_w * 4;
        for (int x = x_from; x < out_w; x++)
            pix_store(o + (size_t)x * 4, pix_load(s + (at + (ptrdiff_t)x * col_step) * 4));
    }
}

// Output pixels of the transposing maps, where a step along an output row
// is a step of a whole source row (col_step = +-w) and a step down the
// output is a step of one source pixel (row_step = +-1).  The output is
// made in 64 x 64 tiles, in order, each of them in 4 x 4 blocks: four
// source rows are read four pixels at a time and transposed in registers,
// so that a tile reads 64 short runs of its source and everything it
// touches stays in the first-level cache.
static void pix_map_transposing_sse2(const unsigned char *s, unsigned char *d, int out_w, int out_h,
                                     ptrdiff_t start, ptrdiff_t col_step, ptrdiff_t row_step)
{
    const int tile = 64;
    const size_t out_stride = (size_t)out_w * 4;
    const int w4 = out_w & ~3, h4 = out_h & ~3;
    // Of the four source pixels for output rows y..y+3, the one with the
    // lowest address, and the output row its lane 0 belongs to.
    const ptrdiff_t low = row_step > 0 ? 0 : -3;
    // From one output row of a block to the next, and from one source run
    // to the next, in bytes.
    const ptrdiff_t next = row_step > 0 ? (ptrdiff_t)out_stride : -(ptrdiff_t)out_stride;
    const ptrdiff_t cs = col_step * 4;
    for (int ty = 0; ty < h4; ty += tile) {
        const int y_end = ty + tile < h4 ? ty + tile : h4;
        for (int tx = 0; tx < w4; tx += tile) {
            const int x_end = tx + tile < w4 ? tx + tile : w4;
            for (int y = ty; y < y_end; y += 4) {
                const ptrdiff_t row_at = start + (ptrdiff_t)y * row_step + low;
                // Lane j of a source run is output row y + j going down
                // the source, y + 3 - j going up.
                unsigned char *r0 = d + (size_t)(row_step > 0 ? y : y + 3) * out_stride;
                for (int x = tx; x < x_end; x += 4) {
                    const unsigned char *p = s + (row_at + (ptrdiff_t)x * col_step) * 4;
                    __m128i a = _mm_loadu_si128((const __m128i *)p);
                    __m128i b = _mm_loadu_si128((const __m128i *)(p + cs));
                    __m128i c = _mm_loadu_si128((const __m128i *)(p + 2 * cs));
                    __m128i e = _mm_loadu_si128((const __m128i *)(p + 3 * cs));
                    __m128i ab0 = _mm_unpacklo_epi32(a, b), ce0 = _mm_unpacklo_epi32(c, e);
                    __m128i ab1 = _mm_unpackhi_epi32(a, b), ce1 = _mm_unpackhi_epi32(c, e);
                    unsigned char *o = r0 + (size_t)x * 4;
                    _mm_storeu_si128((__m128i *)o, _mm_unpacklo_epi64(ab0, ce0));
                    _mm_storeu_si128((__m128i *)(o + next), _mm_unpackhi_epi64(ab0, ce0));
                    _mm_storeu_si128((__m128i *)(o + 2 * next), _mm_unpacklo_epi64(ab1, ce1));
                    _mm_storeu_si128((__m128i *)(o + 3 * next), _mm_unpackhi_epi64(ab1, ce1));
                }
            }
        }
    }
    // The last columns and rows that make no whole block.
    pix_map_transposing_edges(s, d, out_w, out_h, start, col_step, row_step, w4, h4);
}

// The same, pixel by pixel in output order.
static void pix_map_transposing_plain(const unsigned char *s, unsigned char *d, int out_w, int out_h,
                                      ptrdiff_t start, ptrdiff_t col_step, ptrdiff_t row_step)
{
    pix_map_transposing_edges(s, d, out_w, out_h, start, col_step, row_step, 0, 0);
}

void pix_choose_kernels(unsigned features, kernel_table *t)
{
    const int sse2 = (features & CPU_SSE2) != 0;
    t->pix_reverse_row = sse2 ? pix_reverse_row_sse2 : pix_reverse_row_plain;
    t->pix_map_transposing = sse2 ? pix_map_transposing_sse2 : pix_map_transposing_plain;
}

// Rows y .. y + n - 1 of the output of width out_w, whose pixel (x, y) is
// source pixel number start + y * row_step + x * col_step, counted in
// pixels through the source block, into d.  Either the output's rows are
// source rows (col_step = +-1), copied or reversed, or they are source
// columns (col_step = +-w).
static void pix_map_rows(const unsigned char *s, unsigned char *d, int out_w, int y, int n,
                         ptrdiff_t start, ptrdiff_t col_step, ptrdiff_t row_step)
{
    const size_t out_stride = (size_t)out_w * 4;
    const kernel_table &k = kernels();
    start += (ptrdiff_t)y * row_step;
    if (col_step == 1 || col_step == -1) {
        for (int r = 0; r < n; r++) {
            const unsigned char *first = s + (start + (ptrdiff_t)r * row_step) * 4;
            if (col_step == 1)
                memcpy(d + (size_t)r * out_stride, first, out_stride);
            else
                k.pix_reverse_row(d + (size_t)r * out_stride, first, out_w);
        }
    } else {
        k.pix_map_transposing(s, d, out_w, n, start, col_step, row_step);
    }
}

struct pix_mapping {
    int out_w, out_h;
    ptrdiff_t start, col_step, row_step;
};

// Output pixel (x, y) of each placement is source pixel start + y * row_step
// + x * col_step of a w x h source.
static pix_mapping pix_mapping_of(pix_placement placement, ptrdiff_t w, ptrdiff_t h)
{
    const int sw = (int)w, sh = (int)h;
    switch (placement) {
    case PIX_AS_IS:
        return {sw, sh, 0, 1, w};
    case PIX_TURN_90:  // (x, y) <- (w - 1 - y, x)
        return {sh, sw, w - 1, w, -1};
    case PIX_TURN_180:  // (x, y) <- (w - 1 - x, h - 1 - y)
        return {sw, sh, w * h - 1, -1, -w};
    case PIX_TURN_270:  // (x, y) <- (y, h - 1 - x)
        return {sh, sw, (h - 1) * w, -w, 1};
    case PIX_FLIP_H:  // (x, y) <- (w - 1 - x, y)
        return {sw, sh, w - 1, -1, w};
    case PIX_FLIP_V:  // (x, y) <- (x, h - 1 - y)
        return {sw, sh, (h - 1) * w, 1, -w};
    case PIX_TRANSPOSE:  // (x, y) <- (y, x)
        return {sh, sw, 0, w, 1};
    case PIX_TRANSVERSE:  // (x, y) <- (w - 1 - y, h - 1 - x)
        break;
    }
    return {sh, sw, w * h - 1, -w, -1};
}

void pix_placed_size(const raster *src, pix_placement placement, int *width, int *height)
{
    const pix_mapping m = pix_mapping_of(placement, src->width, src->height);
    *width = m.out_w;
    *height = m.out_h;
}

int pix_place(const raster *src, pix_placement placement, raster *out)
{
    const pix_mapping m = pix_mapping_of(placement, src->width, src->height);
    unsigned char *px = pix_block(m.out_w, m.out_h);
    if (!px)
        return 0;
    pix_map_rows(src->pixels, px, m.out_w, 0, m.out_h, m.start, m.col_step, m.row_step);
    out->width = m.out_w;
    out->height = m.out_h;
    out->pixels = px;
    return 1;
}

// Strips are made row_source_max_rows rows at a time, whatever the encoder
// asks for: a strip of a turn then reads one cache line of each source row.
static const unsigned char *placed_strip(const row_source *rows, int y, int n)
{
    placed_rows *r = (placed_rows *)rows->state;
    const size_t stride = (size_t)rows->width * 4;
    if (!r->strip)
        return r->src->pixels + (size_t)y * stride;
    if (y < r->strip_y || y + n > r->strip_y + r->strip_n) {
        r->strip_y = y;
        r->strip_n = rows->height - y < row_source_max_rows ? rows->height - y : row_source_max_rows;
        pix_map_rows(r->src->pixels, r->strip, rows->width, y, r->strip_n, r->start, r->col_step,
                     r->row_step);
    }
    return r->strip + (size_t)(y - r->strip_y) * stride;
}

int placed_rows_open(placed_rows *r, const raster *src, pix_placement placement)
{
    const pix_mapping m = pix_mapping_of(placement, src->width, src->height);
    memset(r, 0, sizeof *r);
    r->rows.width = m.out_w;
    r->rows.height = m.out_h;
    r->rows.rows = placed_strip;
    r->rows.state = r;
    r->src = src;
    r->start = m.start;
    r->col_step = m.col_step;
    r->row_step = m.row_step;
    if (placement != PIX_AS_IS) {
        r->strip = pix_block(m.out_w, row_source_max_rows);
        if (!r->strip)
            return 0;
    }
    return 1;
}

void placed_rows_close(placed_rows *r)
{
    free(r->strip);
    r->strip = nullptr;
}

}  // namespace quilm
