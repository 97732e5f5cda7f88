// The JPEG decoder: the entropy layer's blocks through stb_image's IDCT
// into a strip of MCU rows per component, and from there, upsampled and
// converted as stb_image does it, straight into the picture's rows.
//
// A component upsampled 3:1 across rows needs the sample rows on either
// side of each MCU row's, so its strip holds three MCU rows and a picture
// row goes out once the MCU row below it is decoded; otherwise one MCU row
// is enough, and its picture rows go out at once.
#include "jpeg_decoder.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "jpeg_entropy.h"
#include "jpeg_idct.h"
#include "kernels.h"

namespace quilm {

namespace {

// How a component's samples become a row as wide as the picture, chosen
// as stb_image chooses: 3:1 filters for twice the samples across, down or
// both, else the nearest sample.
enum { UP_NONE, UP_V2, UP_H2, UP_HV2, UP_NEAREST };

struct strip {
    unsigned char *rows;  // `slots` MCU rows of slot_rows sample rows, `stride` bytes each
    size_t stride;
    int slot_rows, slots;
    int hs, vs;           // upsampling across and down
    int w, h;             // the component's samples across and down
    int kind;
    unsigned char *line;  // an upsampled row
};

struct decoder {
    jpeg_stream *s;
    const kernel_table *k;
    strip c[3];
    int rgb;            // the components are R, G and B
    int fancy;          // some component needs the MCU row below
    int16_t *blocks;    // batch_blocks blocks, 32-byte aligned
    unsigned char *mem; // strips, lines and blocks
    unsigned char *pixels;
};

// Sample row r of the component, clamped to its rows, from its strip.
const unsigned char *sample_row(const strip *c, int r)
{
    r = r < 0 ? 0 : r >= c->h ? c->h - 1 : r;
    const int slot = (r / c->slot_rows) % c->slots;
    return c->rows + ((size_t)slot * c->slot_rows + r % c->slot_rows) * c->stride;
}

unsigned char *mcu_row_of(const strip *c, int m)
{
    return c->rows + (size_t)(m % c->slots) * c->slot_rows * c->stride;
}

// Picture row y of the component: stb's resampler walks two sample rows
// down the picture, the nearer and the farther for each row.
const unsigned char *upsampled(const decoder *d, const strip *c, int y)
{
    switch (c->kind) {
    case UP_NONE:
        return sample_row(c, y);
    case UP_H2:
        d->k->jpeg_up_h2(c->line, sample_row(c, y), c->w);
        return c->line;
    case UP_V2:
    case UP_HV2: {
        const int i = y >> 1;
        const unsigned char *near = sample_row(c, i), *far = sample_row(c, y & 1 ? i + 1 : i - 1);
        if (c->kind == UP_V2)
            d->k->jpeg_up_v2(c->line, near, far, c->w);
        else
            d->k->jpeg_up_hv2(c->line, near, far, c->w);
        return c->line;
    }
    default: {
        const unsigned char *in = sample_row(c, y / c->vs);
        for (int i = 0; i < c->w; i++)
            for (int j = 0; j < c->hs; j++)
                c->line[i * c->hs + j] = in[i];
        return c->line;
    }
    }
}

// The picture rows of MCU row m.
void emit(const decoder *d, int m)
{
    const jpeg_stream *s = d->s;
    const int rows = 8 * s->v_max, y0 = m * rows;
    const int y1 = y0 + rows < s->height ? y0 + rows : s->height;
    const size_t width = (size_t)s->width;
    for (int y = y0; y < y1; y++) {
        unsigned char *out = d->pixels + (size_t)y * width * 4;
        if (s->ncomp == 1) {
            const unsigned char *g = upsampled(d, &d->c[0], y);
            for (size_t x = 0; x < width; x++)
                pix_store(out + 4 * x, (uint32_t)g[x] * 0x010101u | 0xFF000000u);
            continue;
        }
        const unsigned char *a = upsampled(d, &d->c[0], y), *b = upsampled(d, &d->c[1], y),
                            *c = upsampled(d, &d->c[2], y);
        if (!d->rgb) {
            d->k->jpeg_ycc_rgba(out, a, b, c, (int)width);
            continue;
        }
        for (size_t x = 0; x < width; x++)
            pix_store(out + 4 * x, a[x] | (uint32_t)b[x] << 8 | (uint32_t)c[x] << 16 | 0xFF000000u);
    }
}

// After MCU row m is in the strips: the picture rows that can go out.
void emit_after(const decoder *d, int m)
{
    const int last = d->s->mcus_h - 1;
    if (!d->fancy) {
        emit(d, m);
    } else {
        if (m > 0)
            emit(d, m - 1);
        if (m == last)
            emit(d, m);
    }
}

void fill_block(unsigned char *out, size_t stride, unsigned char v)
{
    const uint64_t row = v * 0x0101010101010101ull;
    for (int r = 0; r < 8; r++)
        memcpy(out + r * stride, &row, 8);
}

// Blocks gathered for the IDCT, which takes them in batches (two at once
// with AVX2).
const int batch_blocks = 64;

struct idct_batch {
    jpeg_idct_job job[batch_blocks];
    int n;
};

void idct_flush(const decoder *d, idct_batch *q)
{
    d->k->jpeg_idct(q->job, q->n);
    q->n = 0;
}

// A block through the IDCT, or its one sample where its AC coefficients
// are all zero.
void put_block(const decoder *d, idct_batch *q, const int16_t *coefs, const uint16_t *quant, int ac,
               unsigned char *out, size_t stride)
{
    if (!ac) {
        fill_block(out, stride, jpeg_idct_dc((int16_t)(coefs[0] * (int)quant[0])));
        return;
    }
    if (q->n == batch_blocks)
        idct_flush(d, q);
    q->job[q->n++] = {coefs, quant, out, stride};
}

// The strips, lines and blocks, and the picture.
int setup(decoder *d)
{
    const jpeg_stream *s = d->s;
    size_t total = 32 + (size_t)batch_blocks * 64 * sizeof(int16_t);
    d->fancy = 0;
    for (int i = 0; i < s->ncomp; i++) {
        strip *c = &d->c[i];
        const jpeg_component *k = &s->comp[i];
        c->hs = s->h_max / k->h;
        c->vs = s->v_max / k->v;
        c->w = k->x;
        c->h = k->y;
        c->stride = (size_t)k->blocks_w * 8;
        c->slot_rows = 8 * k->v;
        c->kind = c->hs == 1 && c->vs == 1   ? UP_NONE
                  : c->hs == 1 && c->vs == 2 ? UP_V2
                  : c->hs == 2 && c->vs == 1 ? UP_H2
                  : c->hs == 2 && c->vs == 2 ? UP_HV2
                                             : UP_NEAREST;
        d->fancy |= c->kind == UP_V2 || c->kind == UP_HV2;
    }
    for (int i = 0; i < s->ncomp; i++) {
        strip *c = &d->c[i];
        c->slots = d->fancy ? 3 : 1;
        total += (size_t)c->slots * c->slot_rows * c->stride + (size_t)s->width + 64;
    }
    d->mem = (unsigned char *)malloc(total);
    d->pixels = (unsigned char *)heap_block((size_t)s->width * s->height * 4);
    if (!d->mem || !d->pixels)
        return 0;
    unsigned char *p = d->mem + (-(uintptr_t)d->mem & 31);
    d->blocks = (int16_t *)p;
    p += (size_t)batch_blocks * 64 * sizeof(int16_t);
    for (int i = 0; i < s->ncomp; i++) {
        strip *c = &d->c[i];
        c->rows = p;
        p += (size_t)c->slots * c->slot_rows * c->stride;
        c->line = p;
        p += (size_t)s->width + 64;
    }
    return 1;
}

// A baseline file: one scan of every component, its MCU rows going out as
// they are decoded; then only segments stb reads past, up to the end.
int decode_baseline(decoder *d)
{
    jpeg_stream *s = d->s;
    if (jpeg_read_to_scan(s) != JPEG_SCAN)
        return 0;
    d->rgb = jpeg_is_rgb(s);
    if (!setup(d))
        return 0;
    // Each block of an MCU: where it goes in the MCU row's strip, how far
    // on the next MCU's block goes, the strip's stride and its
    // quantisation table.
    struct block_place {
        size_t offset, step, stride;
        const uint16_t *quant;
        const strip *c;
    } place[jpeg_max_mcu_blocks];
    int n = 0;
    for (int i = 0; i < s->scan_n; i++) {
        const int c = s->order[i];
        const jpeg_component *k = &s->comp[c];
        const size_t stride = d->c[c].stride;
        for (int y = 0; y < k->v; y++)
            for (int x = 0; x < k->h; x++, n++)
                place[n] = {(size_t)y * 8 * stride + (size_t)x * 8, (size_t)k->h * 8, stride,
                            s->quant[k->tq], &d->c[c]};
    }
    jpeg_scan_reader sc;
    jpeg_scan_begin(s, &sc);
    const int mw = jpeg_scan_mcus_w(s), mh = jpeg_scan_mcus_h(s);
    idct_batch q;
    q.n = 0;
    for (int my = 0; my < mh; my++) {
        unsigned char *out[jpeg_max_mcu_blocks];
        for (int b = 0; b < n; b++)
            out[b] = mcu_row_of(place[b].c, my) + place[b].offset;
        int used = 0;  // blocks of the batch holding coefficients
        for (int mx = 0; mx < mw; mx++) {
            if (used + n > batch_blocks) {
                idct_flush(d, &q);
                used = 0;
            }
            int16_t *blocks = d->blocks + 64 * used;
            uint64_t ac;
            if (!jpeg_decode_mcu(&sc, blocks, &ac))
                return 0;
            // Through the IDCT in the batch (which has room for every
            // block that holds coefficients), or the one sample.
            for (int b = 0; b < n; b++) {
                const block_place &p = place[b];
                put_block(d, &q, blocks + 64 * b, p.quant, (int)(ac >> b & 1), out[b], p.stride);
                out[b] += p.step;
            }
            used += n;
            if (!jpeg_mcu_end(s, &sc, my == mh - 1 && mx == mw - 1))
                return 0;
        }
        idct_flush(d, &q);
        emit_after(d, my);
    }
    return jpeg_read_to_scan(s) == JPEG_END && jpeg_is_rgb(s) == d->rgb;
}

// n bytes of zeros: fresh pages from the system for a large block (on
// huge pages where it gives them), which come zeroed, so that nothing
// writes them twice; else from the heap.  Released by zeroed_release.
void *zeroed_block(size_t n)
{
    if (n < 4 * huge_page)
        return calloc(1, n);
    void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    madvise(p, n, MADV_HUGEPAGE);  // only advice: failure is harmless
    return p;
}

void zeroed_release(void *p, size_t n)
{
    if (n < 4 * huge_page)
        free(p);
    else if (p)
        munmap(p, n);
}

// A progressive file: every scan into the coefficients, then, at the end,
// each MCU row dequantised with the tables then in force, through the IDCT
// and out, as stb_image finishes such a file.
int decode_progressive(decoder *d)
{
    jpeg_stream *s = d->s;
    size_t total = 0, at[3];
    for (int i = 0; i < s->ncomp; i++) {
        at[i] = total;
        total += (size_t)s->comp[i].blocks_w * s->comp[i].blocks_h * 64 * sizeof(int16_t);
    }
    int16_t *coefs = (int16_t *)zeroed_block(total), *planes[3] = {};
    int ok = 0, r;
    if (!coefs)
        return 0;
    for (int i = 0; i < s->ncomp; i++)
        planes[i] = (int16_t *)((unsigned char *)coefs + at[i]);
    while ((r = jpeg_read_to_scan(s)) == JPEG_SCAN)
        if (!jpeg_decode_scan(s, planes))
            goto done;
    if (r != JPEG_END)
        goto done;
    d->rgb = jpeg_is_rgb(s);
    if (!setup(d))
        goto done;
    {
        idct_batch q;
        q.n = 0;
        for (int m = 0; m < s->mcus_h; m++) {
            for (int i = 0; i < s->ncomp; i++) {
                const jpeg_component *k = &s->comp[i];
                const strip *c = &d->c[i];
                const uint16_t *quant = s->quant[k->tq];
                const int bw = (k->x + 7) / 8, bh = (k->y + 7) / 8;
                unsigned char *row = mcu_row_of(c, m);
                for (int y = m * k->v; y < (m + 1) * k->v && y < bh; y++)
                    for (int x = 0; x < bw; x++) {
                        const int16_t *in = planes[i] + 64 * ((size_t)y * k->blocks_w + x);
                        int ac = 0;
                        for (int j = 1; j < 64; j++)
                            ac |= in[j];
                        put_block(d, &q, in, quant, ac != 0,
                                  row + (size_t)(y - m * k->v) * 8 * c->stride + (size_t)x * 8, c->stride);
                    }
            }
            idct_flush(d, &q);
            emit_after(d, m);
        }
    }
    ok = 1;
done:
    zeroed_release(coefs, total);
    return ok;
}

}  // namespace

int jpeg_decode(const unsigned char *bytes, size_t length, raster *out)
{
    decoder d = {};
    d.k = &kernels();
    d.s = (jpeg_stream *)malloc(sizeof *d.s);
    int ok = d.s && jpeg_read_frame(d.s, bytes, length) && jpeg_blocks_fit(d.s) &&
             (d.s->progressive ? decode_progressive(&d) : decode_baseline(&d));
    if (ok) {
        out->width = d.s->width;
        out->height = d.s->height;
        out->pixels = d.pixels;
    } else {
        free(d.pixels);
    }
    free(d.mem);
    free(d.s);
    return ok;
}

}  // namespace quilm
