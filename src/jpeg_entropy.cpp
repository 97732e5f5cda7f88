// The Huffman-coded data of a JPEG's scans, decoded into blocks of
// coefficients exactly as stb_image decodes them, for the files it decodes
// in one well-defined way.
//
// The bit reader keeps up to 63 bits and refills them 8 bytes at a time
// from the scan's data unstuffed into a buffer a chunk at a time, which
// is checked for room once per MCU.  Most codes, and an AC coefficient
// with its extra bits, take one table lookup.
#include <string.h>

#include "jpeg_bits.h"

namespace quilm {


// What a slow path of a baseline block did, returned in registers so
// that the fast loop's bit reader stays in its own: the bit buffer after
// it; the bits it took (bits 0-7) and the next place (bits 8-15: 64 once
// the block has ended, 255 for a coefficient past the end or a bad code);
// for a DC difference, its value (INT_MIN for a bad code).
struct slow_step {
    uint64_t buf;
    uint32_t info;
    int32_t dc;
};

// One AC symbol of a baseline block, where the fast loop leaves it: a
// symbol the pairs do not hold, or near the block's end.  A coefficient
// in the block's last place ends it, whatever follows.  Needs 32 bits.
__attribute__((noinline)) static slow_step slow_ac(uint64_t buf, int16_t *blk, const jpeg_huffman *ac,
                                                   const uint8_t *places, int k)
{
    jpeg_bits b = {buf, 64, nullptr};
    int v;
    const int rs = decode_ac(b, ac, &v);
    const unsigned n = (unsigned)(64 - b.bits);
    if (rs < 0)
        return {b.buf, 255u << 8, 0};
    if (!(rs & 15))
        return {b.buf, n | (rs == 0xF0 ? (unsigned)(k + 16) : 64u) << 8, 0};
    k += rs >> 4;
    if (k > 63)
        return {b.buf, 255u << 8, 0};
    blk[places[k]] = (int16_t)v;
    return {b.buf, n | (unsigned)(k + 1) << 8, 0};
}

// A DC difference the lookup does not hold with its extra bits.  Needs
// 32 bits.
__attribute__((noinline)) static slow_step slow_dc(uint64_t buf, const jpeg_huffman *dc)
{
    jpeg_bits b = {buf, 64, nullptr};
    const int diff = decode_dc(b, dc);
    return {b.buf, (unsigned)(64 - b.bits), diff};
}

// The bit reader of the baseline loop, in registers: as jpeg_bits, but
// only the low 6 bits of `count` are the number of bits held, so that a
// step takes a table entry's bit count (its low 6 bits) off with one
// subtraction of the whole entry.  Held bits never go below 0 between
// refills.
struct fast_bits {
    uint64_t buf, count;
    const unsigned char *p;
};

static inline void fast_fill(fast_bits &b)
{
    const unsigned bits = (unsigned)(b.count & 63);
    uint64_t w;
    memcpy(&w, b.p, 8);
    b.buf |= __builtin_bswap64(w) >> bits;
    b.p += (bits ^ 63) >> 3;
    b.count = bits | 56;
}

void jpeg_places_make(jpeg_places *p, const uint8_t position[64])
{
    memset(p->at, 64, sizeof p->at);
    memcpy(p->at, position, 64);
}

constexpr jpeg_places make_natural_places()
{
    jpeg_places z = {};
    for (int i = 0; i < 64 + 256; i++)
        z.at[i] = 64;
    // The zigzag walk: up and to the right on even diagonals, down and to
    // the left on odd ones.
    for (int k = 0, r = 0, c = 0; k < 64; k++) {
        z.at[k] = (uint8_t)(r * 8 + c);
        if ((r + c) % 2 == 0) {
            if (c == 7)
                r++;
            else if (r == 0)
                c++;
            else
                r--, c++;
        } else {
            if (r == 7)
                c++;
            else if (c == 0)
                r++;
            else
                r++, c--;
        }
    }
    return z;
}

constexpr jpeg_places jpeg_natural_places = make_natural_places();

// One baseline block into blk (cleared), as coded.  Each step takes one
// entry of the pairs, which stores one or two values and moves on to the
// next place with no test of what the symbols were; only an entry that
// reaches the block's end (its farther place is then 64), or a symbol the
// pairs do not hold, takes the slow path, one symbol.  Steps go in groups
// of four (of 11 bits at most each), each group after a refill, the first
// after the DC: a refill leaves at least 56 bits, a DC difference in the
// lookup takes at most 11 of them, and one that is not is followed by a
// refill, as is a slow step.  A ZRL may end the block exactly.  An end of
// block right after the DC leaves the next place at 65, and only there:
// after anything else it is 64 or past 65.
__attribute__((always_inline)) static inline int decode_block(jpeg_bits &jb, int16_t *blk,
                                                             const jpeg_huffman *dc,
                                                             const jpeg_huffman *ac, int *pred,
                                                             const uint8_t *order, int *any_ac)
{
    fast_bits b = {jb.buf, (uint64_t)jb.bits, jb.p};
    fast_fill(b);
    int diff;
    const uint32_t e = dc->lut[b.buf >> (64 - jpeg_lut_bits)];
    if (__builtin_expect(e & jpeg_lut_value, 1)) {
        b.buf <<= e & 63;
        b.count -= e;
        diff = (int32_t)e >> 16;
    } else {
        const slow_step r = slow_dc(b.buf, dc);
        b.buf = r.buf;
        b.count -= r.info;
        diff = r.dc;
        fast_fill(b);
    }
    if (!dc_add(pred, diff))
        return 0;
    blk[0] = (int16_t)*pred;
    const uint64_t *const pairs = ac->pairs;
    const uint8_t *at = order + 1;  // the next place
    for (;;) {
        for (int step = 0; step < 4; step++) {
            // The entry whole for the bits, its fields one by one: loads
            // from the line the entry is in cost less than taking the
            // entry apart.
            const uint64_t *const e = pairs + (b.buf >> (64 - jpeg_lut_bits));
            const uint64_t f = *e;
            const unsigned char *const bytes = (const unsigned char *)e;
            const unsigned second = at[bytes[2]];
            if (__builtin_expect(second == 64, 0)) {
                fast_fill(b);
                const slow_step r = slow_ac(b.buf, blk, ac, order, (int)(at - order));
                b.buf = r.buf;
                b.count -= r.info & 255;
                const unsigned k = r.info >> 8 & 255;
                if (k > 64)
                    return 0;
                at = order + k;
                if (k == 64)
                    goto done;
                break;
            }
            int16_t v1, v2;
            memcpy(&v1, bytes + 4, 2);
            memcpy(&v2, bytes + 6, 2);
            blk[second] = v2;
            blk[at[bytes[3]]] = v1;
            b.buf <<= f & 63;
            b.count -= f;
            at += bytes[1];
            if (at >= order + 64)
                goto done;
        }
        fast_fill(b);
    }
done:
    jb = {b.buf, (int)(b.count & 63), b.p};
    *any_ac = at != order + 65;
    return 1;
}


// More of the scan's data into the buffer: what is left of it moved to
// the front, then bytes unstuffed up to the end of the data or of the
// buffer.  Once the buffer holds the end, zeros follow it.
static void top_up(jpeg_scan_reader *sc)
{
    const size_t at = (size_t)(sc->b.p - sc->clean), keep = sc->clean_len - at;
    memmove(sc->clean, sc->b.p, keep);
    sc->b.p = sc->clean;
    size_t n = keep;
    while (n < jpeg_clean_size && !sc->stop) {
        const size_t room = jpeg_clean_size - n, left = (size_t)(sc->end - sc->src);
        const size_t take = room < left ? room : left;
        const unsigned char *ff = (const unsigned char *)memchr(sc->src, 0xFF, take);
        const size_t run = ff ? (size_t)(ff - sc->src) : take;
        memcpy(sc->clean + n, sc->src, run);
        n += run;
        sc->src += run;
        if (!ff) {
            if (sc->src == sc->end)
                sc->stop = sc->end;  // the file ends inside the data
            continue;
        }
        if (sc->end - ff >= 2 && ff[1] == 0) {
            sc->clean[n++] = 0xFF;
            sc->src += 2;
            continue;
        }
        sc->stop = ff;  // a marker, fill bytes, or a last byte 0xFF
    }
    if (sc->dirty < n)
        sc->dirty = n;
    sc->clean_len = n;
    if (sc->stop) {
        memset(sc->clean + n, 0, sc->dirty - n + 8);
        sc->dirty = n;
        sc->limit = n;
    } else {
        sc->limit = n - jpeg_clean_pad;  // the buffer is full
    }
}

// Bits taken from the buffer so far (less than 0 for those the bit
// reader holds from before the data in it was moved to its front).
static inline int64_t bits_taken(const jpeg_scan_reader *sc)
{
    return (int64_t)(sc->b.p - sc->clean) * 8 - sc->b.bits;
}

// An MCU starting beyond the limit: more data, or, past
// the end of the data, whether the MCUs so far kept within it.
__attribute__((noinline)) int jpeg_scan_room(jpeg_scan_reader *sc)
{
    if (!sc->stop) {
        top_up(sc);
        return 1;
    }
    return bits_taken(sc) <= (int64_t)sc->clean_len * 8;
}

// Whether the data has been read to its end but for less than a byte of
// padding, and a marker (not fill bytes) ends it.
static int data_done(jpeg_scan_reader *sc)
{
    if (!sc->stop)
        top_up(sc);
    if (!sc->stop)
        return 0;
    const int64_t taken = bits_taken(sc), data = (int64_t)sc->clean_len * 8;
    return taken <= data && data - taken < 8 && sc->end - sc->stop >= 2 && sc->stop[1] != 0xFF;
}

// The data from `from` on, for the scan's start or after a restart marker.
static void restart(jpeg_stream *s, jpeg_scan_reader *sc, const unsigned char *from)
{
    sc->b.buf = 0;
    sc->b.bits = 0;
    sc->b.p = sc->clean;
    sc->clean_len = 0;
    sc->src = from;
    sc->stop = nullptr;
    top_up(sc);
    sc->todo = s->restart_interval ? s->restart_interval : INT_MAX;
    sc->eob_run = 0;
    for (int i = 0; i < s->ncomp; i++)
        s->comp[i].dc_pred = 0;
}

void jpeg_scan_begin(jpeg_stream *s, jpeg_scan_reader *sc)
{
    sc->clean = s->clean;
    sc->dirty = jpeg_clean_size + jpeg_clean_pad - 8;
    sc->end = s->bytes + s->length;
    restart(s, sc, s->bytes + s->pos);
    int n = 0;
    for (int i = 0; i < s->scan_n; i++) {
        jpeg_component *k = &s->comp[s->order[i]];
        for (int j = 0; j < (s->scan_n == 1 ? 1 : k->h * k->v); j++, n++) {
            sc->dc[n] = &s->dc[k->dc_table];
            sc->ac[n] = &s->ac[k->ac_table];
            sc->pred[n] = &k->dc_pred;
        }
    }
    sc->blocks = n;
    sc->places = jpeg_natural_places.at;
}

int jpeg_scan_mcus_w(const jpeg_stream *s)
{
    return s->scan_n == 1 ? (s->comp[s->order[0]].x + 7) / 8 : s->mcus_w;
}

int jpeg_scan_mcus_h(const jpeg_stream *s)
{
    return s->scan_n == 1 ? (s->comp[s->order[0]].y + 7) / 8 : s->mcus_h;
}

int jpeg_mcu_end(jpeg_stream *s, jpeg_scan_reader *sc, int last)
{
    if (last) {
        // The scan ends at a marker that is not a restart marker.
        if (!data_done(sc) || (sc->stop[1] >= 0xD0 && sc->stop[1] <= 0xD7))
            return 0;
        s->pos = (size_t)(sc->stop - s->bytes);
        return 1;
    }
    if (--sc->todo > 0)
        return 1;
    if (!data_done(sc) || sc->stop[1] < 0xD0 || sc->stop[1] > 0xD7)
        return 0;
    restart(s, sc, sc->stop + 2);
    return 1;
}

int jpeg_decode_mcu(jpeg_scan_reader *sc, int16_t *blocks, uint64_t *ac)
{
    if (!jpeg_mcu_room(sc))
        return 0;
    jpeg_bits b = sc->b;
    const uint8_t *const places = sc->places;
    uint64_t flags = 0;
    for (int n = 0; n < sc->blocks; n++) {
        int16_t *blk = blocks + 64 * n;
        int any = 0;
        clear_block(blk);
        if (!decode_block(b, blk, sc->dc[n], sc->ac[n], sc->pred[n], places, &any))
            return 0;
        flags |= (uint64_t)any << n;
    }
    sc->b = b;
    *ac = flags;
    return 1;
}


int jpeg_decode_scan(jpeg_stream *s, int16_t *const planes[3])
{
    if (s->progressive)
        return jpeg_decode_progressive_scan(s, planes);
    return jpeg_scan_blocks(s, planes, [&](jpeg_bits &b, int *, jpeg_component *k, int16_t *blk) {
        int any;
        clear_block(blk);
        return decode_block(b, blk, &s->dc[k->dc_table], &s->ac[k->ac_table], &k->dc_pred,
                            jpeg_natural_places.at, &any);
    });
}

}  // namespace quilm
