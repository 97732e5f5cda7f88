// The Huffman-coded data of a JPEG's scans, decoded into blocks of
// coefficients exactly as stb_image decodes them, for the files it decodes
// in one well-defined way.
//
// The bit reader keeps up to 64 bits and refills them 8 bytes at a time
// wherever the next 8 bytes hold no 0xFF (so no stuffed byte or marker),
// else byte by byte.  Most codes, and an AC coefficient with its extra
// bits, take one table lookup.
#include <limits.h>
#include <string.h>

#include "jpeg_entropy.h"

namespace quilm {

// Whether any of the 8 bytes is 0xFF.
static inline int has_ff(uint64_t w)
{
    const uint64_t v = ~w;
    return ((v - 0x0101010101010101ull) & w & 0x8080808080808080ull) != 0;
}

// Byte by byte, through stuffed bytes, up to the end of the data; zero
// bits past it, counted (up to a bound: by then the scan is known to be
// cut short).
__attribute__((noinline)) static void refill_slow(jpeg_bits *b)
{
    while (b->bits <= 56) {
        if (!b->stop) {
            const unsigned char *p = b->p;
            unsigned c = 0xFF;
            if (p < b->end && *p != 0xFF) {
                c = *p;
                b->p = p + 1;
            } else if (p + 1 < b->end && p[1] == 0) {
                b->p = p + 2;
            } else {
                b->stop = p;  // a marker, or the end of the file
                continue;
            }
            b->buf |= (uint64_t)c << (56 - b->bits);
        } else if (b->fake < 1024) {
            b->fake += 8;
        }
        b->bits += 8;
    }
}

// To at least 56 bits; called with fewer than 57.  Bits the buffer takes
// beyond the whole bytes counted are those of the next bytes, which the
// next refill puts in the same places.
static inline void refill(jpeg_bits *b)
{
    if (b->end - b->p >= 8) {
        uint64_t w;
        memcpy(&w, b->p, 8);
        if (!has_ff(w)) {
            w = __builtin_bswap64(w);
            b->buf |= w >> b->bits;
            const int n = (63 - b->bits) >> 3;
            b->p += n;
            b->bits += n << 3;
            return;
        }
    }
    refill_slow(b);
}

static inline void need(jpeg_bits *b, int n)
{
    if (b->bits < n)
        refill(b);
}

static inline unsigned peek(const jpeg_bits *b, int n)
{
    return (unsigned)(b->buf >> (64 - n));
}

static inline void skip(jpeg_bits *b, int n)
{
    b->buf <<= n;
    b->bits -= n;
}

static inline unsigned get_bits(jpeg_bits *b, int n)
{
    need(b, n);
    const unsigned v = peek(b, n);
    skip(b, n);
    return v;
}

static inline unsigned get_bit(jpeg_bits *b)
{
    return get_bits(b, 1);
}

// A code longer than the table's lookup bits, or none: its symbol, or -1.
// Needs 16 bits in the buffer.
__attribute__((noinline)) static int decode_long(jpeg_bits *b, const jpeg_huffman *h)
{
    for (int len = jpeg_lut_bits + 1; len <= 16; len++) {
        const unsigned code = peek(b, len);
        if (code < h->limit[len]) {
            skip(b, len);
            return h->values[(int)code + h->delta[len]];
        }
    }
    return -1;
}

// The next symbol, or -1 where no code matches.
static inline int decode_symbol(jpeg_bits *b, const jpeg_huffman *h)
{
    need(b, 16);
    const int32_t e = h->lut[peek(b, jpeg_lut_bits)];
    const int len = e & 31;
    if (!len)
        return decode_long(b, h);
    skip(b, len);
    return e >> 12 & 255;
}

// The DC difference, or INT_MIN for a bad code.  Needs 32 bits.
static inline int decode_dc(jpeg_bits *b, const jpeg_huffman *h)
{
    const int32_t e = h->lut[peek(b, jpeg_lut_bits)];
    if (e & JPEG_LUT_FULL) {
        skip(b, e >> 5 & 31);
        return e >> 20;
    }
    int t;
    if (e & 31) {
        skip(b, e & 31);
        t = e >> 12 & 255;
    } else {
        t = decode_long(b, h);
    }
    if (t < 0 || t > 15)
        return INT_MIN;
    if (!t)
        return 0;
    const unsigned v = peek(b, t);
    skip(b, t);
    return jpeg_extend(v, t);
}

// A new DC prediction, refused beyond 16 bits (the sum formed in 64 bits,
// so that a damaged difference cannot overflow it).
static inline int dc_add(int *pred, int diff)
{
    const long long dc = (long long)*pred + diff;
    const int ok = diff != INT_MIN && dc >= -32768 && dc <= 32767;
    *pred = ok ? (int)dc : 0;
    return ok;
}

// One baseline block into blk (cleared), its coefficients multiplied by
// q (zigzag order) and cut to 16 bits as stb_image stores them.
static inline int decode_block(jpeg_bits *b, int16_t *blk, const jpeg_huffman *dc,
                               const jpeg_huffman *ac, const uint16_t *q, int *pred, int *any_ac)
{
    need(b, 32);
    if (!dc_add(pred, decode_dc(b, dc)))
        return 0;
    blk[0] = (int16_t)(*pred * (int)q[0]);
    int k = 1;
    while (k < 64) {
        need(b, 32);
        const int32_t e = ac->lut[peek(b, jpeg_lut_bits)];
        if (e & JPEG_LUT_FULL) {
            k += e >> 16 & 15;
            if (k > 63)
                return 0;
            skip(b, e >> 5 & 31);
            blk[jpeg_natural_order[k]] = (int16_t)((e >> 20) * (int)q[k]);
            k++;
            continue;
        }
        int rs;
        if (e & 31) {
            skip(b, e & 31);
            rs = e >> 12 & 255;
        } else if ((rs = decode_long(b, ac)) < 0) {
            return 0;
        }
        const int s = rs & 15;
        if (!s) {
            if (rs != 0xF0)
                break;  // end of block (stb takes every run with no size for one)
            k += 16;
            if (k > 64)
                return 0;
            continue;
        }
        k += rs >> 4;
        if (k > 63)
            return 0;
        const unsigned v = peek(b, s);
        skip(b, s);
        blk[jpeg_natural_order[k]] = (int16_t)(jpeg_extend(v, s) * (int)q[k]);
        k++;
    }
    *any_ac = k > 1;
    return 1;
}

// Progressive blocks, as stb_image decodes them.

static inline int decode_dc_first(jpeg_bits *b, int16_t *blk, const jpeg_huffman *dc, int *pred,
                                  int al)
{
    memset(blk, 0, 64 * sizeof *blk);
    need(b, 32);
    if (!dc_add(pred, decode_dc(b, dc)))
        return 0;
    blk[0] = (int16_t)(*pred * (1 << al));
    return 1;
}

static inline void decode_dc_refine(jpeg_bits *b, int16_t *blk, int al)
{
    if (get_bit(b))
        blk[0] = (int16_t)(blk[0] + (1 << al));
}

static int decode_ac_first(jpeg_bits *b, int16_t *blk, const jpeg_huffman *ac, int ss, int se, int al,
                           int *eob_run)
{
    if (*eob_run) {
        --*eob_run;
        return 1;
    }
    int k = ss;
    do {
        need(b, 32);
        const int32_t e = ac->lut[peek(b, jpeg_lut_bits)];
        if (e & JPEG_LUT_FULL) {
            k += e >> 16 & 15;
            if (k > se)
                return 0;
            skip(b, e >> 5 & 31);
            blk[jpeg_natural_order[k++]] = (int16_t)((e >> 20) * (1 << al));
            continue;
        }
        int rs;
        if (e & 31) {
            skip(b, e & 31);
            rs = e >> 12 & 255;
        } else if ((rs = decode_long(b, ac)) < 0) {
            return 0;
        }
        const int s = rs & 15, r = rs >> 4;
        if (!s) {
            if (r < 15) {
                *eob_run = (1 << r) - 1 + (r ? (int)get_bits(b, r) : 0);
                break;
            }
            k += 16;
            if (k > se + 1)
                return 0;
            continue;
        }
        k += r;
        if (k > se)
            return 0;
        const unsigned v = peek(b, s);
        skip(b, s);
        blk[jpeg_natural_order[k++]] = (int16_t)(jpeg_extend(v, s) * (1 << al));
    } while (k <= se);
    return 1;
}

// A correction bit for a coefficient already nonzero.
static inline void refine(jpeg_bits *b, int16_t *p, int bit)
{
    if (get_bit(b) && (*p & bit) == 0)
        *p = (int16_t)(*p > 0 ? *p + bit : *p - bit);
}

static int decode_ac_refine(jpeg_bits *b, int16_t *blk, const jpeg_huffman *ac, int ss, int se, int al,
                            int *eob_run)
{
    const int bit = 1 << al;
    int k = ss;
    if (*eob_run) {
        --*eob_run;
        for (; k <= se; k++) {
            int16_t *p = &blk[jpeg_natural_order[k]];
            if (*p)
                refine(b, p, bit);
        }
        return 1;
    }
    do {
        const int rs = decode_symbol(b, ac);
        if (rs < 0)
            return 0;
        int s = rs & 15, r = rs >> 4;
        if (!s) {
            if (r < 15) {
                *eob_run = (1 << r) - 1 + (r ? (int)get_bits(b, r) : 0);
                r = 64;  // the rest of the block: correction bits only
            }
        } else {
            if (s != 1)
                return 0;
            s = get_bit(b) ? bit : -bit;
        }
        // Past r coefficients still zero (correcting those that are not),
        // then the new one.
        while (k <= se) {
            int16_t *p = &blk[jpeg_natural_order[k++]];
            if (*p) {
                refine(b, p, bit);
            } else {
                if (r == 0) {
                    *p = (int16_t)s;
                    break;
                }
                --r;
            }
        }
    } while (k <= se);
    return 1;
}

// Whether the data has been read to its end but for less than a byte of
// padding, and a marker (not fill bytes) ends it; the reader then stops at
// that marker.
static int data_done(jpeg_bits *b)
{
    if (b->fake > b->bits || b->bits - b->fake >= 8)
        return 0;
    if (!b->stop) {
        const unsigned char *p = b->p;
        if (b->end - p < 2 || p[0] != 0xFF || p[1] == 0)
            return 0;
        b->stop = p;
    }
    return b->end - b->stop >= 2 && b->stop[1] != 0xFF;
}

static void restart(jpeg_stream *s, jpeg_scan *sc, const unsigned char *at)
{
    sc->b.buf = 0;
    sc->b.bits = 0;
    sc->b.fake = 0;
    sc->b.p = at;
    sc->b.stop = nullptr;
    sc->todo = s->restart_interval ? s->restart_interval : INT_MAX;
    sc->eob_run = 0;
    for (int i = 0; i < s->ncomp; i++)
        s->comp[i].dc_pred = 0;
}

void jpeg_scan_begin(jpeg_stream *s, jpeg_scan *sc, int quant)
{
    sc->b.end = s->bytes + s->length;
    restart(s, sc, s->bytes + s->pos);
    sc->blocks = 0;
    for (int i = 0; i < s->scan_n; i++) {
        const jpeg_component *k = &s->comp[s->order[i]];
        sc->blocks += s->scan_n == 1 ? 1 : k->h * k->v;
        for (int j = 0; j < 64; j++)
            sc->coef_q[i][j] = quant ? s->quant[k->tq][jpeg_natural_order[j]] : 1;
    }
}

int jpeg_scan_mcus_w(const jpeg_stream *s)
{
    return s->scan_n == 1 ? (s->comp[s->order[0]].x + 7) / 8 : s->mcus_w;
}

int jpeg_scan_mcus_h(const jpeg_stream *s)
{
    return s->scan_n == 1 ? (s->comp[s->order[0]].y + 7) / 8 : s->mcus_h;
}

int jpeg_mcu_end(jpeg_stream *s, jpeg_scan *sc, int last)
{
    if (last) {
        // The scan ends at a marker that is not a restart marker.
        if (!data_done(&sc->b) || (sc->b.stop[1] >= 0xD0 && sc->b.stop[1] <= 0xD7))
            return 0;
        s->pos = (size_t)(sc->b.stop - s->bytes);
        return 1;
    }
    if (--sc->todo > 0)
        return 1;
    if (!data_done(&sc->b) || sc->b.stop[1] < 0xD0 || sc->b.stop[1] > 0xD7)
        return 0;
    restart(s, sc, sc->b.stop + 2);
    return 1;
}

int jpeg_decode_mcu(jpeg_stream *s, jpeg_scan *sc, int16_t *blocks, unsigned *ac)
{
    jpeg_bits b = sc->b;
    unsigned flags = 0;
    int n = 0;
    for (int i = 0; i < s->scan_n; i++) {
        jpeg_component *k = &s->comp[s->order[i]];
        const jpeg_huffman *dc = &s->dc[k->dc_table], *act = &s->ac[k->ac_table];
        const int count = s->scan_n == 1 ? 1 : k->h * k->v;
        for (int j = 0; j < count; j++, n++) {
            int16_t *blk = blocks + 64 * n;
            int any = 0;
            memset(blk, 0, 64 * sizeof *blk);
            if (!decode_block(&b, blk, dc, act, sc->coef_q[i], &k->dc_pred, &any))
                return 0;
            flags |= (unsigned)any << n;
        }
    }
    sc->b = b;
    *ac = flags;
    return 1;
}

// One block of the current scan, whichever kind it is.
static int decode_any(jpeg_stream *s, jpeg_scan *sc, int scan_index, int16_t *blk)
{
    jpeg_component *k = &s->comp[s->order[scan_index]];
    if (!s->progressive) {
        int any;
        memset(blk, 0, 64 * sizeof *blk);
        return decode_block(&sc->b, blk, &s->dc[k->dc_table], &s->ac[k->ac_table],
                            sc->coef_q[scan_index], &k->dc_pred, &any);
    }
    if (s->ss == 0) {
        if (s->ah)
            decode_dc_refine(&sc->b, blk, s->al);
        else if (!decode_dc_first(&sc->b, blk, &s->dc[k->dc_table], &k->dc_pred, s->al))
            return 0;
        return 1;
    }
    return (s->ah ? decode_ac_refine : decode_ac_first)(&sc->b, blk, &s->ac[k->ac_table], s->ss,
                                                        s->se, s->al, &sc->eob_run);
}

int jpeg_decode_scan(jpeg_stream *s, int16_t *const planes[3])
{
    jpeg_scan sc;
    jpeg_scan_begin(s, &sc, 0);
    const int mw = jpeg_scan_mcus_w(s), mh = jpeg_scan_mcus_h(s);
    if (s->progressive && s->ss == 0 && s->ah == 0)
        for (int i = 0; i < s->scan_n; i++)
            s->comp[s->order[i]].dc_seen = 1;
    for (int my = 0; my < mh; my++) {
        for (int mx = 0; mx < mw; mx++) {
            if (s->scan_n == 1) {
                const int c = s->order[0];
                if (!decode_any(s, &sc, 0, planes[c] + 64 * ((size_t)my * s->comp[c].blocks_w + mx)))
                    return 0;
            } else {
                for (int i = 0; i < s->scan_n; i++) {
                    const int c = s->order[i];
                    const jpeg_component *k = &s->comp[c];
                    for (int y = 0; y < k->v; y++)
                        for (int x = 0; x < k->h; x++) {
                            const size_t at = (size_t)(my * k->v + y) * k->blocks_w + mx * k->h + x;
                            if (!decode_any(s, &sc, i, planes[c] + 64 * at))
                                return 0;
                        }
                }
            }
            if (!jpeg_mcu_end(s, &sc, my == mh - 1 && mx == mw - 1))
                return 0;
        }
    }
    return 1;
}

}  // namespace quilm
