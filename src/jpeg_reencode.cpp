// The JPEG encoder with a source's settings, and the reading of those
// settings from the source's headers.
//
// The picture goes through in MCU rows (8 or 16 pixel rows), each read
// from the row source once:
//   colour   each row to Y - 128 at full width, and Cb and Cr summed over
//            the pixels of each chroma sample (the pair across, then the
//            pair down), into float strips as wide as the MCUs; past the
//            right edge the last pixel, past the bottom the last row
//   blocks   each strip's blocks through the forward DCT and quantised
//            into their component's plane of coefficients; a chroma
//            sample's sum becomes its average there, since the chroma
//            scales carry 1 / (h v), a power of two, which changes no
//            rounding on the way
// then the scan writer counts the symbols over the planes, makes the
// Huffman tables and writes the scan.  The planes hold each block's
// coefficients column by column, and the walk reads them through an
// order that transposes them back.
#include "jpeg_reencode.h"

#include <stdlib.h>
#include <string.h>

#include "jpeg_dct.h"
#include "jpeg_encoder.h"
#include "jpeg_entropy.h"
#include "jpeg_scan.h"
#include "jpeg_segments.h"
#include "kernels.h"
#include "raster.h"

namespace quilm {
namespace {

// What the frame header says of a component.
struct frame_component {
    int h, v, tq;
};

int table_usable(const uint16_t *q, int *wide)
{
    for (int k = 0; k < 64; k++) {
        if (q[k] == 0)
            return 0;
        if (q[k] > 255)
            *wide = 1;
    }
    return 1;
}

}  // namespace

int jpeg_settings_of(const unsigned char *bytes, size_t length, jpeg_settings *s)
{
    if (length < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8)
        return 0;
    uint16_t tables[4][64];
    unsigned defined = 0;
    int ncomp = 0;  // 0 until the frame header
    frame_component comp[3];
    size_t pos = 2;
    jpeg_segment seg;
    for (;;) {
        if (!jpeg_next_segment(bytes, length, &pos, &seg))
            return 0;
        const unsigned m = seg.marker;
        if (m == 0xD8 || m == 0xD9)
            return 0;  // no scan before another image or the end
        if (!seg.body)
            continue;  // TEM or RSTn: nothing to read
        const unsigned char *body = seg.body;
        const size_t n = seg.size;
        if (m == 0xDB) {
            if (!jpeg_read_dqt(body, n, tables, &defined))
                return 0;
        } else if (m == 0xC0 || m == 0xC1 || m == 0xC2 || m == 0xC9 || m == 0xCA) {
            // A DCT frame of one scale, Huffman or arithmetic coded (the
            // quantisation is the same either way): precision, height,
            // width, components, then 3 bytes each: id, H << 4 | V, Tq.
            if (ncomp || n < 6 || body[0] != 8)
                return 0;
            ncomp = body[5];
            if ((ncomp != 1 && ncomp != 3) || n != 6 + 3 * (size_t)ncomp)
                return 0;
            for (int c = 0; c < ncomp; c++) {
                comp[c].h = body[6 + 3 * c + 1] >> 4;
                comp[c].v = body[6 + 3 * c + 1] & 15;
                comp[c].tq = body[6 + 3 * c + 2];
            }
        } else if ((m >= 0xC3 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) || m == 0xDE) {
            return 0;  // lossless, hierarchical
        } else if (m == 0xDA) {
            break;
        }
    }
    if (!ncomp)
        return 0;
    jpeg_settings r;
    memset(&r, 0, sizeof r);
    r.ncomp = ncomp;
    r.h = r.v = 1;
    const int luma = comp[0].tq, chroma = ncomp == 3 ? comp[1].tq : luma;
    if (ncomp == 3) {
        if (comp[0].h < 1 || comp[0].h > 2 || comp[0].v < 1 || comp[0].v > 2)
            return 0;
        for (int c = 1; c < 3; c++)
            if (comp[c].h != 1 || comp[c].v != 1)
                return 0;
        if (comp[2].tq != chroma)
            return 0;
        r.h = comp[0].h;
        r.v = comp[0].v;
    }
    if (luma > 3 || chroma > 3 || !(defined >> luma & 1) || !(defined >> chroma & 1))
        return 0;
    if (!table_usable(tables[luma], &r.precision16) || !table_usable(tables[chroma], &r.precision16))
        return 0;
    memcpy(r.quant[0], tables[luma], sizeof r.quant[0]);
    memcpy(r.quant[1], tables[chroma], sizeof r.quant[1]);
    *s = r;
    return 1;
}

void jpeg_settings_transposed(jpeg_settings *s)
{
    const int h = s->h;
    s->h = s->v;
    s->v = h;
    for (int t = 0; t < 2; t++)
        for (int r = 0; r < 8; r++)
            for (int c = r + 1; c < 8; c++) {
                const uint16_t q = s->quant[t][8 * r + c];
                s->quant[t][8 * r + c] = s->quant[t][8 * c + r];
                s->quant[t][8 * c + r] = q;
            }
}

namespace {

// The picture's geometry under its settings.
struct reencode_layout {
    int ncomp, h, v;
    int mcus_w, mcus_h;
    int width_padded;       // pixels across, whole MCUs
    int blocks_w[3];        // each plane's blocks across; down: blocks_h
    int blocks_h[3];
};

// Writes SOI, JFIF APP0, DQT and the frame header at p; returns the end.
unsigned char *put_headers(unsigned char *p, const reencode_layout *l, const jpeg_settings *s,
                           int width, int height)
{
    static const unsigned char head[] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F',
                                         0,    1,    1,    0,    0, 1,    0,   1,   0,   0};
    memcpy(p, head, sizeof head);
    p += sizeof head;
    const int tables = l->ncomp == 3 ? 2 : 1;
    int wide[2] = {0, 0}, any_wide = 0;
    size_t dqt = 2;
    for (int t = 0; t < tables; t++) {
        for (int k = 0; k < 64; k++)
            wide[t] |= s->quant[t][k] > 255;
        any_wide |= wide[t];
        dqt += 1 + 64 * (size_t)(wide[t] + 1);
    }
    *p++ = 0xFF;
    *p++ = 0xDB;
    p = jpeg_put_be16(p, (unsigned)dqt);
    for (int t = 0; t < tables; t++) {
        *p++ = (unsigned char)(wide[t] << 4 | t);
        unsigned char *q = p;
        for (int k = 0; k < 64; k++) {
            const unsigned v = s->quant[t][k];
            if (wide[t])
                jpeg_put_be16(q + 2 * jpeg_zigzag[k], v);
            else
                q[jpeg_zigzag[k]] = (unsigned char)v;
        }
        p += 64 * (wide[t] + 1);
    }
    *p++ = 0xFF;
    *p++ = any_wide ? 0xC1 : 0xC0;
    p = jpeg_put_be16(p, 8 + 3 * (unsigned)l->ncomp);
    *p++ = 8;
    p = jpeg_put_be16(p, (unsigned)height);
    p = jpeg_put_be16(p, (unsigned)width);
    *p++ = (unsigned char)l->ncomp;
    for (int c = 0; c < l->ncomp; c++) {
        *p++ = (unsigned char)(c + 1);
        *p++ = (unsigned char)(c ? 0x11 : l->h << 4 | l->v);
        *p++ = (unsigned char)(c ? 1 : 0);
    }
    return p;
}

// The quantiser scales of a table in the planes' order (column by
// column), times `gain`.
void make_scales(const uint16_t *q, float gain, float *scale)
{
    for (int u = 0; u < 8; u++)
        for (int v = 0; v < 8; v++)
            scale[8 * v + u] = gain / ((float)q[8 * u + v] * jpeg_aasf[u] * jpeg_aasf[v]);
}

int settings_valid(const row_source *src, const jpeg_settings *s)
{
    if (src->width < 1 || src->width > 65535 || src->height < 1 || src->height > 65535)
        return 0;
    if (s->ncomp != 1 && s->ncomp != 3)
        return 0;
    if (s->ncomp == 3 && (s->h < 1 || s->h > 2 || s->v < 1 || s->v > 2))
        return 0;
    const int tables = s->ncomp == 3 ? 2 : 1;
    for (int t = 0; t < tables; t++)
        for (int k = 0; k < 64; k++)
            if (s->quant[t][k] == 0)
                return 0;
    return 1;
}

// The planes' coefficients of every MCU row, from the row source.
// Returns how many of them are not 0.
size_t make_coefficients(const row_source *src, const reencode_layout *l, const jpeg_settings *s,
                         int16_t *const plane[3], float *strips)
{
    const kernel_table &k = kernels();
    const int h = l->h, v = l->v, mcu_w = 8 * h, mcu_h = 8 * v;
    const int width = src->width, height = src->height, padded = l->width_padded;
    const int chroma_w = padded / h;
    float *const ys = strips;
    float *const cbs = l->ncomp == 3 ? ys + (size_t)mcu_h * padded : nullptr;
    float *const crs = cbs ? cbs + (size_t)8 * chroma_w : nullptr;
    alignas(16) float scale[2][64];
    make_scales(s->quant[0], 1.0f, scale[0]);
    make_scales(s->quant[1], 1.0f / (float)(h * v), scale[1]);
    // The pixels converted straight from the source rows, and those of the
    // last MCU across, which are copied here with the last one repeated.
    const int direct = width / mcu_w * mcu_w;
    unsigned char tail[16 * 4];
    const size_t stride = (size_t)width * 4;
    size_t nonzero = 0;

    for (int my = 0; my < l->mcus_h; my++) {
        const int y0 = my * mcu_h;
        const int rows = height - y0 < mcu_h ? height - y0 : mcu_h;
        const unsigned char *strip = src->rows(src, y0, rows);
        for (int j = 0; j < mcu_h; j++) {
            const unsigned char *row = strip + (size_t)(j < rows ? j : rows - 1) * stride;
            const int add = v == 2 && (j & 1);
            float *yr = ys + (size_t)j * padded;
            float *cbr = cbs ? cbs + (size_t)(j / v) * chroma_w : nullptr;
            float *crr = crs ? crs + (size_t)(j / v) * chroma_w : nullptr;
            if (direct)
                k.jpeg_colour(row, direct, h, add, yr, cbr, crr);
            if (direct < padded) {
                for (int x = 0; x < mcu_w; x++) {
                    const int sx = direct + x < width ? direct + x : width - 1;
                    memcpy(tail + 4 * x, row + 4 * (size_t)sx, 4);
                }
                k.jpeg_colour(tail, mcu_w, h, add, yr + direct, cbr ? cbr + direct / h : nullptr,
                              crr ? crr + direct / h : nullptr);
            }
        }
        for (int by = 0; by < v; by++) {
            const size_t at = (size_t)(my * v + by) * (size_t)l->blocks_w[0] * 64;
            nonzero += k.jpeg_blocks(ys + (size_t)by * 8 * padded, padded, l->blocks_w[0],
                                     scale[0], plane[0] + at);
        }
        if (cbs) {
            const size_t at = (size_t)my * (size_t)l->blocks_w[1] * 64;
            nonzero += k.jpeg_blocks(cbs, chroma_w, l->blocks_w[1], scale[1], plane[1] + at);
            nonzero += k.jpeg_blocks(crs, chroma_w, l->blocks_w[2], scale[1], plane[2] + at);
        }
    }
    return nonzero;
}

}  // namespace

int jpeg_write_settings(const row_source *src, const byte_sink *out, const jpeg_settings *s)
{
    if (!settings_valid(src, s))
        return 0;
    reencode_layout l;
    l.ncomp = s->ncomp;
    l.h = s->ncomp == 3 ? s->h : 1;
    l.v = s->ncomp == 3 ? s->v : 1;
    l.mcus_w = (src->width + 8 * l.h - 1) / (8 * l.h);
    l.mcus_h = (src->height + 8 * l.v - 1) / (8 * l.v);
    l.width_padded = l.mcus_w * 8 * l.h;
    size_t blocks = 0;
    for (int c = 0; c < l.ncomp; c++) {
        l.blocks_w[c] = l.mcus_w * (c ? 1 : l.h);
        l.blocks_h[c] = l.mcus_h * (c ? 1 : l.v);
        blocks += (size_t)l.blocks_w[c] * (size_t)l.blocks_h[c];
    }
    // Y strip of 8 v rows; Cb and Cr strips of 8 rows each, 1 / h as wide.
    const size_t strip_floats = (size_t)l.width_padded * 8 * l.v +
                                (l.ncomp == 3 ? 2 * (size_t)8 * (l.width_padded / l.h) : 0);

    int ok = 0;
    int16_t *coefs = (int16_t *)heap_block(blocks * 64 * sizeof(int16_t));
    float *strips = (float *)malloc(strip_floats * sizeof(float));
    unsigned char *file = nullptr;
    jpeg_scan scan;
    memset(&scan, 0, sizeof scan);
    if (!coefs || !strips)
        goto done;
    {
        int16_t *plane[3] = {coefs, nullptr, nullptr};
        for (int c = 1; c < l.ncomp; c++)
            plane[c] = plane[c - 1] + (size_t)l.blocks_w[c - 1] * l.blocks_h[c - 1] * 64;
        const size_t nonzero = make_coefficients(src, &l, s, plane, strips);
        free(strips);
        strips = nullptr;

        jpeg_block_order order;
        jpeg_block_order_make(&order, 1, 0, 0);
        jpeg_scan_walk walk;
        memset(&walk, 0, sizeof walk);
        walk.ncomp = l.ncomp;
        walk.mcus_w = l.ncomp == 1 ? l.blocks_w[0] : l.mcus_w;
        walk.mcus_h = l.ncomp == 1 ? l.blocks_h[0] : l.mcus_h;
        walk.order = &order;
        for (int c = 0; c < l.ncomp; c++) {
            jpeg_scan_component &sc = walk.comp[c];
            sc.id = c + 1;
            sc.h = c ? 1 : l.h;
            sc.v = c ? 1 : l.v;
            sc.table = c ? 1 : 0;
            sc.base = plane[c];
            sc.start = 0;
            sc.col_step = 1;
            sc.row_step = l.blocks_w[c];
        }
        // A symbol for each coefficient that is not 0, a DC and an end of
        // block for each block, and the rare runs of 16 zeros on top.
        if (!jpeg_scan_count(&walk, nonzero + 2 * blocks, &scan))
            goto done;
        // The headers take at most 20 + 4 + 2 * 129 + 19 bytes.
        file = (unsigned char *)heap_block(320 + jpeg_scan_bound(&scan));
        if (!file)
            goto done;
        unsigned char *p = put_headers(file, &l, s, src->width, src->height);
        p = jpeg_scan_write(&walk, &scan, p);
        *p++ = 0xFF;
        *p++ = 0xD9;
        out->write(out->context, file, (size_t)(p - file));
        ok = 1;
    }
done:
    jpeg_scan_release(&scan);
    free(file);
    free(strips);
    free(coefs);
    return ok;
}

}  // namespace quilm
