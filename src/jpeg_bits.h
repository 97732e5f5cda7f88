// The bit reader of a JPEG scan's Huffman-coded data and the decoding of
// its codes, shared by the decoders of baseline and progressive blocks;
// and the loop of a scan's MCUs into planes of blocks.
#ifndef QUILM_JPEG_BITS_H
#define QUILM_JPEG_BITS_H

#include <emmintrin.h>
#include <limits.h>
#include <string.h>

#include "jpeg_entropy.h"

namespace quilm {

// A block of coefficients cleared, with stores of 16 bytes (a memset of
// this size becomes a slow string instruction).
inline void clear_block(int16_t *blk)
{
    for (int i = 0; i < 8; i++)
        _mm_storeu_si128((__m128i *)(blk + 8 * i), _mm_setzero_si128());
}

// To 56 bits or more.  The bits taken beyond the whole bytes counted are
// those of the next bytes, which the next refill puts in the same places.
inline void fill(jpeg_bits &b)
{
    uint64_t w;
    memcpy(&w, b.p, 8);
    b.buf |= __builtin_bswap64(w) >> b.bits;
    b.p += (63 - b.bits) >> 3;
    b.bits |= 56;
}

inline void need(jpeg_bits &b, int n)
{
    if (b.bits < n)
        fill(b);
}

inline unsigned peek(const jpeg_bits &b, int n)
{
    return (unsigned)(b.buf >> (64 - n));
}

inline void skip(jpeg_bits &b, int n)
{
    b.buf <<= n;
    b.bits -= n;
}

inline unsigned get_bits(jpeg_bits &b, int n)
{
    need(b, n);
    const unsigned v = peek(b, n);
    skip(b, n);
    return v;
}

inline unsigned get_bit(jpeg_bits &b)
{
    return get_bits(b, 1);
}

// A code longer than the table's lookup bits, or none, at the top of buf:
// its length << 8 | its symbol, or -1.
__attribute__((noinline)) inline int decode_long(uint64_t buf, const jpeg_huffman *h)
{
    for (int len = jpeg_lut_bits + 1; len <= 16; len++) {
        const unsigned code = (unsigned)(buf >> (64 - len));
        if (code < h->limit[len])
            return len << 8 | h->values[(int)code + h->delta[len]];
    }
    return -1;
}

// A symbol from a long code, or -1; needs 16 bits.
inline int take_long(jpeg_bits &b, const jpeg_huffman *h)
{
    const int r = decode_long(b.buf, h);
    if (r >= 0) {
        skip(b, r >> 8);
        return r & 255;
    }
    return -1;
}

// The value of the s extra bits at the top of m (0 for none), without a
// branch: a leading 0 marks the negative half of the range.
inline int extend_top(uint64_t m, int s)
{
    const int v = (int)(m >> 1 >> (63 - s));
    const int negative = (int)(m >> 63) ^ 1;
    return v - (-negative & ((1 << s) - 1));
}

// A symbol and the value of its extra bits, from a code too long for the
// table; -1 for no code, or a DC symbol over 15.  Needs 32 bits.
inline int take_long_extra(jpeg_bits &b, const jpeg_huffman *h, int *value, int dc)
{
    const int sym = take_long(b, h);
    if (sym < 0 || (dc && sym > 15))
        return -1;
    const int s = dc ? sym : sym & 15;
    *value = extend_top(b.buf, s);
    skip(b, s);
    return sym;
}

// The next AC symbol, its extra bits taken too and their value in *value;
// -1 where no code matches.  Needs 32 bits.
inline int decode_ac(jpeg_bits &b, const jpeg_huffman *h, int *value)
{
    const uint32_t e = h->lut[peek(b, jpeg_lut_bits)];
    if (e & jpeg_lut_value) {
        *value = (int32_t)e >> 16;
        skip(b, (int)(e & 63));
        return (int)(e >> 8 & 255);
    }
    if (!e)
        return take_long_extra(b, h, value, 0);
    const int rs = (int)(e >> 8 & 255);
    *value = extend_top(b.buf << (e >> 16), rs & 15);
    skip(b, (int)(e & 63));
    return rs;
}

// The DC difference, or INT_MIN for a bad code.  Needs 32 bits.
inline int decode_dc(jpeg_bits &b, const jpeg_huffman *h)
{
    const uint32_t e = h->lut[peek(b, jpeg_lut_bits)];
    int v;
    if (e & jpeg_lut_value) {
        skip(b, (int)(e & 63));
        return (int32_t)e >> 16;
    }
    if (!e)
        return take_long_extra(b, h, &v, 1) < 0 ? INT_MIN : v;
    const int t = (int)(e >> 8 & 255);
    if (t > 15)
        return INT_MIN;
    v = extend_top(b.buf << (e >> 16), t);
    skip(b, (int)(e & 63));
    return v;
}

// A new DC prediction, refused beyond 16 bits (the sum formed in 64 bits,
// so that a damaged difference cannot overflow it).
inline int dc_add(int *pred, int diff)
{
    if (diff == INT_MIN)
        return 0;
    const int dc = *pred + diff;
    *pred = dc;
    return dc >= -32768 && dc <= 32767;
}

// Whether the data holds the MCU that starts here: more of it unstuffed
// where the buffer runs low; past its end, whether the MCUs so far kept
// within it.
int jpeg_scan_room(jpeg_scan_reader *sc);

inline int jpeg_mcu_room(jpeg_scan_reader *sc)
{
    return (size_t)(sc->b.p - sc->clean) <= sc->limit || jpeg_scan_room(sc);
}

// The whole scan into the planes, its bit reader in registers between
// the checks at each MCU: block(b, eob_run, component, coefficients)
// decodes one block and returns 0 for damaged data.
template <class Block>
__attribute__((always_inline)) inline int jpeg_scan_blocks(jpeg_stream *s, int16_t *const planes[3],
                                                           Block block)
{
    jpeg_scan_reader sc;
    jpeg_scan_begin(s, &sc);
    const int mw = jpeg_scan_mcus_w(s), mh = jpeg_scan_mcus_h(s);
    for (int my = 0; my < mh; my++) {
        for (int mx = 0; mx < mw; mx++) {
            if (!jpeg_mcu_room(&sc))
                return 0;
            jpeg_bits b = sc.b;
            int eob_run = sc.eob_run;
            if (s->scan_n == 1) {
                const int c = s->order[0];
                if (!block(b, &eob_run, &s->comp[c],
                           planes[c] + 64 * ((size_t)my * s->comp[c].blocks_w + mx)))
                    return 0;
            } else {
                for (int i = 0; i < s->scan_n; i++) {
                    const int c = s->order[i];
                    jpeg_component *k = &s->comp[c];
                    for (int y = 0; y < k->v; y++)
                        for (int x = 0; x < k->h; x++) {
                            const size_t at = (size_t)(my * k->v + y) * k->blocks_w + mx * k->h + x;
                            if (!block(b, &eob_run, k, planes[c] + 64 * at))
                                return 0;
                        }
                }
            }
            sc.b = b;
            sc.eob_run = eob_run;
            if (!jpeg_mcu_end(s, &sc, my == mh - 1 && mx == mw - 1))
                return 0;
        }
    }
    return 1;
}

// A scan of a progressive frame into the planes (jpeg_progressive.cpp).
int jpeg_decode_progressive_scan(jpeg_stream *s, int16_t *const planes[3]);

}  // namespace quilm

#endif
