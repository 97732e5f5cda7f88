// DCT-domain turns: where each block goes, and the file around the scan.
//
// Block (bx, by) of a placed component is block (sx, sy) of the source
// component by the placement's own mapping, on planes of whole MCUs: for a
// quarter turn counter-clockwise (sx, sy) = (BW - 1 - by, bx), where BW is
// the source plane's width in blocks.  Each mapping is a start and a step
// per column and per row, so the scan writer walks the source planes
// directly.  The padding blocks of the source's partial MCUs go with the
// rest; since no placement that is exact moves a partial edge to the top
// or the left, they end up as the padding of the result.
#include "jpeg_turn.h"

#include <stdlib.h>
#include <string.h>

#include "jpeg_entropy.h"
#include "jpeg_recode.h"
#include "jpeg_scan.h"
#include "jpeg_segments.h"
#include "raster.h"

namespace quilm {
namespace {

int placement_transposes(pix_placement p)
{
    return p == PIX_TURN_90 || p == PIX_TURN_270 || p == PIX_TRANSPOSE || p == PIX_TRANSVERSE;
}

// Where the blocks of a component come from.
void placement_steps(pix_placement p, ptrdiff_t bw, ptrdiff_t bh, jpeg_scan_component *sc)
{
    ptrdiff_t start = 0, col = 1, row = bw;
    switch (p) {
    case PIX_AS_IS: break;
    case PIX_FLIP_H: start = bw - 1, col = -1, row = bw; break;
    case PIX_FLIP_V: start = (bh - 1) * bw, col = 1, row = -bw; break;
    case PIX_TURN_180: start = (bh - 1) * bw + bw - 1, col = -1, row = -bw; break;
    case PIX_TRANSPOSE: start = 0, col = bw, row = 1; break;
    case PIX_TURN_90: start = bw - 1, col = bw, row = -1; break;
    case PIX_TURN_270: start = (bh - 1) * bw, col = -bw, row = 1; break;
    case PIX_TRANSVERSE: start = (bh - 1) * bw + bw - 1, col = -bw, row = -1; break;
    }
    sc->start = start;
    sc->col_step = col;
    sc->row_step = row;
}

// The planes must be what the frame says, whoever filled the record.
int coefs_consistent(const jpeg_coefs *c)
{
    if (c->width < 1 || c->height < 1 || (c->ncomp != 1 && c->ncomp != 3))
        return 0;
    for (int i = 0; i < c->ncomp; i++) {
        const jpeg_coef_plane &p = c->comp[i];
        if (!p.blocks || p.h < 1 || p.h > 4 || p.v < 1 || p.v > 4 || p.tq < 0 || p.tq > 3)
            return 0;
        if (c->ncomp == 1) {
            if (p.blocks_w != (c->width + 7) / 8 || p.blocks_h != (c->height + 7) / 8)
                return 0;
        } else if (p.h > c->h_max || p.v > c->v_max || c->mcus_w != (c->width + 8 * c->h_max - 1) / (8 * c->h_max) ||
                   c->mcus_h != (c->height + 8 * c->v_max - 1) / (8 * c->v_max) ||
                   p.blocks_w != p.h * c->mcus_w || p.blocks_h != p.v * c->mcus_h) {
            return 0;
        }
    }
    return 1;
}

// The scan of the placed picture, and its sides.
void make_walk(const jpeg_coefs *c, pix_placement p, const jpeg_block_order *order,
               jpeg_scan_walk *w, int *width, int *height)
{
    const int swap = placement_transposes(p);
    *width = swap ? c->height : c->width;
    *height = swap ? c->width : c->height;
    w->ncomp = c->ncomp;
    if (c->ncomp == 1) {
        w->mcus_w = swap ? c->comp[0].blocks_h : c->comp[0].blocks_w;
        w->mcus_h = swap ? c->comp[0].blocks_w : c->comp[0].blocks_h;
    } else {
        w->mcus_w = swap ? c->mcus_h : c->mcus_w;
        w->mcus_h = swap ? c->mcus_w : c->mcus_h;
    }
    w->restart_interval = c->restart_interval;
    w->order = order;
    for (int i = 0; i < c->ncomp; i++) {
        const jpeg_coef_plane &src = c->comp[i];
        jpeg_scan_component &sc = w->comp[i];
        sc.id = src.id;
        sc.h = c->ncomp == 1 ? 1 : swap ? src.v : src.h;
        sc.v = c->ncomp == 1 ? 1 : swap ? src.h : src.v;
        sc.table = i == 0 ? 0 : 1;
        sc.base = src.blocks;
        placement_steps(p, src.blocks_w, src.blocks_h, &sc);
    }
}

// What the walk over the file's segments works with.
struct turn_job {
    const jpeg_coefs *c;
    const jpeg_scan_walk *walk;
    const jpeg_scan *scan;
    const jpeg_recoded *recoded;  // the blocks, where they are not in c's planes
    int width, height;         // of the result
    int transpose_tables;
    int wide_tables;           // whether a DQT has 16-bit values
};

// The zigzag position that each zigzag position's coefficient takes in a
// transposed block.
void transposed_zigzag(unsigned char t[64])
{
    unsigned char natural[64], zigzag[64];
    for (int k = 0, r = 0, c = 0; k < 64; k++) {
        natural[k] = (unsigned char)(r * 8 + c);
        // Up and to the right on even diagonals, down and to the left on odd.
        if ((r + c) % 2 == 0) {
            if (c == 7) r++;
            else if (r == 0) c++;
            else r--, c++;
        } else {
            if (r == 7) c++;
            else if (c == 0) r++;
            else r++, c--;
        }
    }
    for (int k = 0; k < 64; k++)
        zigzag[natural[k]] = (unsigned char)k;
    for (int k = 0; k < 64; k++)
        t[k] = zigzag[(natural[k] & 7) * 8 + (natural[k] >> 3)];
}

// Checks a DQT segment's contents; 1 if they are whole tables.
int dqt_tables(const unsigned char *s, size_t n, int *wide)
{
    for (size_t i = 0; i < n;) {
        const unsigned pq = s[i] >> 4, tq = s[i] & 15;
        const size_t size = 1 + 64 * (size_t)(pq + 1);
        if (pq > 1 || tq > 3 || size > n - i)
            return 0;
        if (pq)
            *wide = 1;
        i += size;
    }
    return 1;
}

// The DQT contents with each table transposed.
void dqt_transposed(const unsigned char *s, size_t n, unsigned char *o)
{
    unsigned char t[64];
    transposed_zigzag(t);
    for (size_t i = 0; i < n;) {
        const unsigned w = (s[i] >> 4) + 1;
        o[i] = s[i];
        for (int k = 0; k < 64; k++)
            memcpy(o + i + 1 + w * k, s + i + 1 + w * t[k], w);
        i += 1 + 64 * w;
    }
}

unsigned char *put_frame(unsigned char *o, const turn_job *j)
{
    const jpeg_scan_walk *w = j->walk;
    *o++ = 0xFF;
    *o++ = j->wide_tables ? 0xC1 : 0xC0;
    o = jpeg_put_be16(o, 8 + 3 * (unsigned)w->ncomp);
    *o++ = 8;
    o = jpeg_put_be16(o, (unsigned)j->height);
    o = jpeg_put_be16(o, (unsigned)j->width);
    *o++ = (unsigned char)w->ncomp;
    for (int i = 0; i < w->ncomp; i++) {
        *o++ = (unsigned char)w->comp[i].id;
        *o++ = (unsigned char)(w->comp[i].h << 4 | w->comp[i].v);
        *o++ = (unsigned char)j->c->comp[i].tq;
    }
    return o;
}

// Walks the segments from SOI to EOI.  Without `o` it only checks them
// and learns whether a table is 16-bit; with it, it writes the result
// there and returns its end.  The frame header is written anew where it
// was, the scan at the first SOS; Huffman tables, later scans and what
// governs only them (DRI after the first scan), DNL and stray markers are
// left out; what comes after the first scan goes after the new one; any
// other segment is copied.  Returns null for what is not a whole JPEG of
// one frame as the coefficients say, or a DQT after the first scan (the
// new scan would not see it).
unsigned char *turn_segments(const unsigned char *b, size_t n, turn_job *j, unsigned char *o)
{
    if (n < 4 || b[0] != 0xFF || b[1] != 0xD8)
        return nullptr;
    unsigned char *const begin = o;
    if (o) {
        *o++ = 0xFF;
        *o++ = 0xD8;
    }
    int frame = 0, scanned = 0;
    size_t pos = 2;
    jpeg_segment seg;
    for (;;) {
        if (!jpeg_next_segment(b, n, &pos, &seg))
            return nullptr;
        const unsigned m = seg.marker;
        if (m == 0xD9)
            break;
        if (!seg.body)
            continue;
        const unsigned char *body = seg.body;
        const size_t body_len = seg.size, len = body_len + 2;
        size_t next = seg.end;
        int copy = 0;
        switch (m) {
        case 0xC0: case 0xC1: case 0xC2:
            if (frame || body_len < 6 || body[0] != 8 || jpeg_be16(body + 1) != (unsigned)j->c->height ||
                jpeg_be16(body + 3) != (unsigned)j->c->width || body[5] != j->c->ncomp)
                return nullptr;
            frame = 1;
            if (o)
                o = put_frame(o, j);
            break;
        case 0xC4: case 0xDC:
            break;
        case 0xDB:
            if (scanned || !dqt_tables(body, body_len, &j->wide_tables))
                return nullptr;
            if (o && j->transpose_tables) {
                *o++ = 0xFF;
                *o++ = 0xDB;
                o = jpeg_put_be16(o, (unsigned)len);
                dqt_transposed(body, body_len, o);
                o += body_len;
            } else {
                copy = 1;
            }
            break;
        case 0xDD:
            copy = !scanned;
            break;
        case 0xDA:
            if (!frame)
                return nullptr;
            if (o && !scanned) {
                o = j->recoded ? jpeg_recode_write(j->walk, j->recoded, j->scan, o)
                               : jpeg_scan_write(j->walk, j->scan, o);
                if (!o)
                    return nullptr;
            }
            scanned = 1;
            next = jpeg_entropy_end(b, n, next);
            break;
        default:
            // Other kinds of frame, and arithmetic coding's tables.
            if ((m >= 0xC3 && m <= 0xCF) && m != 0xC8)
                return nullptr;
            copy = 1;
        }
        if (copy && o) {
            memcpy(o, b + seg.at, len + 2);
            o += len + 2;
        }
        pos = next;
    }
    if (!scanned)
        return nullptr;
    if (o) {
        *o++ = 0xFF;
        *o++ = 0xD9;
        return o;
    }
    return begin ? begin : (unsigned char *)b;
}

// How the coefficients of a block are reordered, and which change sign,
// for the placement.
void placement_order(pix_placement placement, jpeg_block_order *order)
{
    const int odd_rows = placement == PIX_FLIP_V || placement == PIX_TURN_180 ||
                         placement == PIX_TURN_90 || placement == PIX_TRANSVERSE;
    const int odd_columns = placement == PIX_FLIP_H || placement == PIX_TURN_180 ||
                            placement == PIX_TURN_270 || placement == PIX_TRANSVERSE;
    jpeg_block_order_make(order, placement_transposes(placement), odd_rows, odd_columns);
}

// The turned file written with the job's scan, in a block of its own
// trimmed to fit.  Returns 1, or 0 (nothing left allocated) when memory
// runs out or the file's segments are refused.
int turn_output(const unsigned char *bytes, size_t length, turn_job *job, unsigned char **out,
                size_t *out_length)
{
    unsigned char *o = (unsigned char *)heap_block(length + 64 + jpeg_scan_bound(job->scan));
    unsigned char *end = o ? turn_segments(bytes, length, job, o) : nullptr;
    if (!end) {
        free(o);
        return 0;
    }
    const size_t n = (size_t)(end - o);
    unsigned char *fitted = (unsigned char *)realloc(o, n);
    *out = fitted ? fitted : o;
    *out_length = n;
    return 1;
}

}  // namespace

int jpeg_turn_exact(const jpeg_coefs *c, pix_placement placement)
{
    const int mcu_w = c->ncomp == 1 ? 8 : 8 * c->h_max, mcu_h = c->ncomp == 1 ? 8 : 8 * c->v_max;
    const int whole_w = c->width % mcu_w == 0, whole_h = c->height % mcu_h == 0;
    switch (placement) {
    case PIX_AS_IS:
    case PIX_TRANSPOSE:
        return 1;
    case PIX_TURN_90:     // the right edge goes to the top
    case PIX_FLIP_H:      // and to the left
        return whole_w;
    case PIX_TURN_270:    // the bottom edge goes to the left
    case PIX_FLIP_V:      // and to the top
        return whole_h;
    case PIX_TURN_180:
    case PIX_TRANSVERSE:
        return whole_w && whole_h;
    }
    return 0;
}

int jpeg_turn_coefs(const unsigned char *bytes, size_t length, const jpeg_coefs *c,
                    pix_placement placement, unsigned char **out, size_t *out_length)
{
    if (!coefs_consistent(c) || !jpeg_turn_exact(c, placement))
        return 0;
    jpeg_block_order order;
    placement_order(placement, &order);
    jpeg_scan_walk walk;
    memset(&walk, 0, sizeof walk);
    turn_job job = {c, &walk, nullptr, nullptr, 0, 0, placement_transposes(placement), 0};
    make_walk(c, placement, &order, &walk, &job.width, &job.height);
    if (!turn_segments(bytes, length, &job, nullptr))
        return 0;

    // A few symbols for each block, and about one for every four bits of
    // the source's coded data.
    size_t blocks = 0;
    for (int i = 0; i < c->ncomp; i++)
        blocks += (size_t)c->comp[i].blocks_w * (size_t)c->comp[i].blocks_h;
    jpeg_scan scan;
    if (!jpeg_scan_count(&walk, 2 * blocks + 2 * length, &scan))
        return 0;
    job.scan = &scan;
    const int ok = turn_output(bytes, length, &job, out, out_length);
    jpeg_scan_release(&scan);
    return ok;
}

namespace {

// The turn of a file of one baseline scan, its blocks recoded without
// planes.  1 with the result, 0 where the file has no exact turn (or
// memory runs out), -1 for one whose coefficients must be read into
// planes first: a progressive picture, or one too large for the compact
// blocks.  The files taken and refused are those jpeg_read_coefs takes
// and refuses.
int turn_baseline(const unsigned char *bytes, size_t length, pix_placement placement,
                  unsigned char **out, size_t *out_length)
{
    jpeg_stream *s = (jpeg_stream *)malloc(sizeof *s);
    jpeg_recoded rec;
    jpeg_scan scan;
    jpeg_coefs c;
    jpeg_block_order order;
    jpeg_scan_walk walk;
    int result = 0;
    memset(&rec, 0, sizeof rec);
    memset(&walk, 0, sizeof walk);
    turn_job job = {&c, &walk, &scan, &rec, 0, 0, placement_transposes(placement), 0};
    if (!s || !jpeg_read_frame(s, bytes, length) || !jpeg_blocks_fit(s))
        goto done;
    memset(&c, 0, sizeof c);
    jpeg_coefs_frame(s, &c);
    if (!jpeg_turn_exact(&c, placement))
        goto done;
    if (s->progressive) {
        result = -1;
        goto done;
    }
    // The reader takes a baseline scan only of every component, with its
    // tables defined by then.
    if (jpeg_read_to_scan(s) != JPEG_SCAN)
        goto done;
    c.restart_interval = s->restart_interval;
    placement_order(placement, &order);
    make_walk(&c, placement, &order, &walk, &job.width, &job.height);
    if (!turn_segments(bytes, length, &job, nullptr))
        goto done;
    result = jpeg_recode_read(s, &order, &rec);
    if (result != 1)
        goto done;
    result = 0;
    if (!jpeg_recode_tables(&walk, &rec, &scan))
        goto done;
    result = turn_output(bytes, length, &job, out, out_length);
done:
    jpeg_recoded_release(&rec);
    free(s);
    return result;
}

}  // namespace

int jpeg_turn(const unsigned char *bytes, size_t length, pix_placement placement,
              unsigned char **out, size_t *out_length)
{
    const int baseline = turn_baseline(bytes, length, placement, out, out_length);
    if (baseline >= 0)
        return baseline;
    jpeg_coefs c;
    memset(&c, 0, sizeof c);
    if (!jpeg_read_coefs(bytes, length, &c))
        return 0;
    const int ok = jpeg_turn_exact(&c, placement) &&
                   jpeg_turn_coefs(bytes, length, &c, placement, out, out_length);
    jpeg_coefs_release(&c);
    return ok;
}

}  // namespace quilm
