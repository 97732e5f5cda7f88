// A JPEG's quantised coefficients, read through the entropy layer.
#include "jpeg_coefs.h"

#include <stdlib.h>
#include <string.h>

#include "jpeg_entropy.h"
#include "raster.h"

namespace quilm {

void jpeg_coefs_frame(const jpeg_stream *s, jpeg_coefs *c)
{
    c->width = s->width;
    c->height = s->height;
    c->ncomp = s->ncomp;
    c->h_max = s->h_max;
    c->v_max = s->v_max;
    c->mcus_w = s->mcus_w;
    c->mcus_h = s->mcus_h;
    for (int i = 0; i < s->ncomp; i++) {
        jpeg_coef_plane *p = &c->comp[i];
        p->id = s->comp[i].id;
        p->h = s->comp[i].h;
        p->v = s->comp[i].v;
        p->tq = s->comp[i].tq;
        p->blocks_w = s->comp[i].blocks_w;
        p->blocks_h = s->comp[i].blocks_h;
    }
    c->progressive = s->progressive;
    c->frame_at = s->frame_at;
}

int jpeg_read_coefs(const unsigned char *bytes, size_t length, jpeg_coefs *c)
{
    memset(c, 0, sizeof *c);
    jpeg_stream *s = (jpeg_stream *)malloc(sizeof *s);
    unsigned char *block = nullptr;
    int16_t *planes[3] = {};
    int ok = 0, r, restart_interval = 0;
    if (!s || !jpeg_read_frame(s, bytes, length) || !jpeg_blocks_fit(s))
        goto done;
    {
        size_t total = 0;
        for (int i = 0; i < s->ncomp; i++)
            total += (size_t)s->comp[i].blocks_w * s->comp[i].blocks_h * 64 * sizeof(int16_t);
        if (!(block = (unsigned char *)heap_block(total)))
            goto done;
        // Blocks no scan codes stay zero: in a progressive picture, the AC
        // coefficients of an MCU's padding.
        if (s->progressive)
            memset(block, 0, total);
        size_t at = 0;
        for (int i = 0; i < s->ncomp; i++) {
            planes[i] = (int16_t *)(block + at);
            at += (size_t)s->comp[i].blocks_w * s->comp[i].blocks_h * 64 * sizeof(int16_t);
        }
    }
    while ((r = jpeg_read_to_scan(s)) == JPEG_SCAN) {
        if (s->scans == 1)
            restart_interval = s->restart_interval;
        if (!s->progressive) {
            // The one scan: it codes every component, with tables defined
            // by then.
            for (int i = 0; i < s->ncomp; i++) {
                const int t = s->comp[i].tq;
                memcpy(c->quant[t], s->quant[t], sizeof c->quant[t]);
            }
        }
        if (!jpeg_decode_scan(s, planes))
            goto done;
    }
    if (r != JPEG_END)
        goto done;
    if (s->progressive) {
        // The tables in force at the end (each component has its own by
        // then) are those stb_image dequantises with.
        for (int i = 0; i < s->ncomp; i++) {
            const int t = s->comp[i].tq;
            memcpy(c->quant[t], s->quant[t], sizeof c->quant[t]);
        }
    }
    jpeg_coefs_frame(s, c);
    for (int i = 0; i < s->ncomp; i++)
        c->comp[i].blocks = planes[i];
    c->restart_interval = restart_interval;
    c->block = block;
    block = nullptr;
    ok = 1;
done:
    if (!ok)
        memset(c, 0, sizeof *c);
    free(block);
    free(s);
    return ok;
}

void jpeg_coefs_release(jpeg_coefs *c)
{
    free(c->block);
    memset(c, 0, sizeof *c);
}

}  // namespace quilm
