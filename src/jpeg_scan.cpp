// The baseline scan writer of the DCT-domain turns.
//
// Two passes over the blocks, both in the order the scan codes them:
//   count  each block's nonzero coefficients as a 64-bit mask in zigzag
//          order (kept for the second pass), then the symbols the block
//          will be coded with, in the frequency tables of its component;
//          from those the optimal code lengths, at most 16 bits each
//   write  the same walk again, coding each block through its mask with a
//          64-bit bit buffer; a flush stores eight bytes at once unless one
//          of the complete ones is 0xFF, which a byte-by-byte path stuffs
// The blocks are read straight from the source planes, so a turn makes no
// copy of the coefficients; the walk asks for the blocks a few MCUs ahead
// of itself, since a turn reads its source down the columns.
#include "jpeg_scan.h"

#include <immintrin.h>
#include <stdlib.h>
#include <string.h>

#include "kernels.h"
#include "raster.h"

namespace quilm {
namespace {

// Natural (row-major) position of each zigzag position.
const unsigned char jpeg_natural[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Number of bits of a magnitude (0 for 0).
inline unsigned jpeg_category(unsigned mag)
{
    return 31 - (unsigned)__builtin_clz(2 * mag + 1);
}

inline unsigned jpeg_magnitude(int v)
{
    return v < 0 ? 0u - (unsigned)v : (unsigned)v;
}

// MCUs ahead of the walk whose blocks are asked for.
const int jpeg_prefetch_mcus = 4;

// Calls pass.block(coefficients, component) for every block in scan
// order and pass.restart() before each MCU that starts a restart
// interval but the first.
template <class P>
inline __attribute__((always_inline)) void jpeg_walk(const jpeg_scan_walk *w, P &pass)
{
    const int n = w->ncomp;
    int h[3], v[3];
    ptrdiff_t col[3], row[3], mcu_col[3], mcu_row[3];
    for (int c = 0; c < n; c++) {
        h[c] = n == 1 ? 1 : w->comp[c].h;
        v[c] = n == 1 ? 1 : w->comp[c].v;
        col[c] = 64 * w->comp[c].col_step;
        row[c] = 64 * w->comp[c].row_step;
        mcu_col[c] = h[c] * col[c];
        mcu_row[c] = v[c] * row[c];
    }
    int left = w->restart_interval;
    for (int my = 0; my < w->mcus_h; my++) {
        const int16_t *at[3];
        for (int c = 0; c < n; c++)
            at[c] = w->comp[c].base + 64 * w->comp[c].start + my * mcu_row[c];
        for (int mx = 0; mx < w->mcus_w; mx++) {
            if (w->restart_interval) {
                if (left == 0) {
                    pass.restart();
                    left = w->restart_interval;
                }
                left--;
            }
            if (mx + jpeg_prefetch_mcus < w->mcus_w) {
                for (int c = 0; c < n; c++) {
                    const int16_t *ahead = at[c] + jpeg_prefetch_mcus * mcu_col[c];
                    for (int j = 0; j < v[c]; j++)
                        for (int i = 0; i < h[c]; i++) {
                            const char *b = (const char *)(ahead + j * row[c] + i * col[c]);
                            __builtin_prefetch(b);
                            __builtin_prefetch(b + 127);
                        }
                }
            }
            for (int c = 0; c < n; c++) {
                for (int j = 0; j < v[c]; j++)
                    for (int i = 0; i < h[c]; i++)
                        pass.block(at[c] + j * row[c] + i * col[c], c);
                at[c] += mcu_col[c];
            }
        }
    }
}

// The first pass: masks and symbol counts.
struct jpeg_counter {
    uint64_t freq[4][256];  // DC 0, AC 0, DC 1, AC 1
    int pred[3];
    int table[3];
    uint64_t *mask;
    uint64_t (*nonzero)(const int16_t *, const jpeg_block_order *);
    const jpeg_block_order *order;
    unsigned too_big;  // not 0 once a value is beyond a baseline scan's range

    void restart() { pred[0] = pred[1] = pred[2] = 0; }

    inline __attribute__((always_inline)) void block(const int16_t *b, int c)
    {
        const uint64_t m = nonzero(b, order);
        *mask++ = m;
        uint64_t *dc = freq[2 * table[c]], *ac = dc + 256;
        // A DC value within -1024..1023, as 8-bit samples give, keeps
        // every difference within +-2047 whatever order the blocks take.
        too_big |= (unsigned)(b[0] + 1024) >> 11;
        dc[jpeg_category(jpeg_magnitude(b[0] - pred[c]))]++;
        pred[c] = b[0];

        const unsigned char *from = order->from;
        uint64_t rest = m & ~1ull;
        int last = 0;
        while (rest) {
            const int k = __builtin_ctzll(rest);
            rest &= rest - 1;
            int run = k - last - 1;
            last = k;
            while (run >= 16) {
                ac[0xF0]++;
                run -= 16;
            }
            const unsigned mag = jpeg_magnitude(b[from[k]]);
            too_big |= mag >> 10;
            ac[run << 4 | (jpeg_category(mag) & 15)]++;
        }
        if (last != 63)
            ac[0]++;
    }
};

// The bit writer: the top n bits of acc are pending output, n <= 7 after
// each flush.  A flush stores eight bytes and moves on by the complete
// ones, unless one of them is 0xFF: then they go one by one, each 0xFF
// followed by a 0.  Bits past the pending ones are 0, so no byte that is
// not complete can be 0xFF.
struct jpeg_bits {
    uint64_t acc;
    unsigned n;
    unsigned char *p;
};

inline __attribute__((always_inline)) void jpeg_put(jpeg_bits &b, uint64_t code, unsigned len)
{
    b.n += len;
    b.acc |= code << (64 - b.n);
}

inline __attribute__((always_inline)) void jpeg_flush(jpeg_bits &b)
{
    const uint64_t t = ~b.acc;
    if (__builtin_expect(((t - 0x0101010101010101ull) & ~t & 0x8080808080808080ull) == 0, 1)) {
        const uint64_t be = __builtin_bswap64(b.acc);
        memcpy(b.p, &be, 8);
        b.p += b.n >> 3;
        b.acc <<= b.n & 56;
    } else {
        for (unsigned i = 0; i < b.n >> 3; i++) {
            const unsigned char byte = (unsigned char)(b.acc >> 56);
            *b.p++ = byte;
            if (byte == 0xFF)
                *b.p++ = 0;
            b.acc <<= 8;
        }
    }
    b.n &= 7;
}

// The last byte filled with 1 bits and flushed: n is 0 afterwards.
inline void jpeg_pad(jpeg_bits &b)
{
    if (b.n & 7) {
        const unsigned pad = 8 - (b.n & 7);
        jpeg_put(b, (1u << pad) - 1, pad);
    }
    jpeg_flush(b);
}

// The second pass: the entropy-coded data.  Each symbol's code and length,
// with room for as many value bits as its low 4 bits say, is held as
// (code << category) << 5 | (length + category).
struct jpeg_writer_pass {
    jpeg_bits bits;
    int pred[3];
    const uint32_t *dc[3], *ac[3];
    const uint32_t *value_bits;  // at [v]: the value bits of v | its category << 16
    const uint64_t *mask;
    const jpeg_block_order *order;
    unsigned next_restart;

    void restart()
    {
        jpeg_pad(bits);
        bits.p[0] = 0xFF;
        bits.p[1] = (unsigned char)(0xD0 + (next_restart++ & 7));
        bits.p += 2;
        pred[0] = pred[1] = pred[2] = 0;
    }

    // Needs n <= 7 on entry and leaves it so.
    inline __attribute__((always_inline)) void block(const int16_t *b, int c)
    {
        jpeg_bits w = bits;
        const uint32_t *vb = value_bits, *tac = ac[c];
        const uint32_t v = vb[b[0] - pred[c]];
        pred[c] = b[0];
        const uint32_t e = dc[c][v >> 16];
        jpeg_put(w, e >> 5 | (v & 0xFFFF), e & 31);
        jpeg_flush(w);

        const unsigned char *from = order->from;
        const uint64_t negate = order->negate;
        uint64_t rest = *mask++ & ~1ull;
        int last = 0;
        // At most two codes of 26 bits between flushes; a run of 16 zeros
        // or more flushes after each of its 16-bit codes.
        int second = 0;
        while (rest) {
            const int k = __builtin_ctzll(rest);
            rest &= rest - 1;
            int run = k - last - 1;
            last = k;
            while (__builtin_expect(run >= 16, 0)) {
                const uint32_t z = tac[0xF0];
                jpeg_put(w, z >> 5, z & 31);
                jpeg_flush(w);
                run -= 16;
            }
            const int s = -(int)((negate >> k) & 1);
            const uint32_t a = vb[(b[from[k]] ^ s) - s];
            const uint32_t code = tac[run << 4 | a >> 16];
            jpeg_put(w, code >> 5 | (a & 0xFFFF), code & 31);
            if (second)
                jpeg_flush(w);
            second ^= 1;
        }
        if (last != 63) {
            const uint32_t eob = tac[0];
            jpeg_put(w, eob >> 5, eob & 31);
        }
        jpeg_flush(w);
        bits = w;
    }
};

void jpeg_make_codes(const unsigned char counts[16], const unsigned char *values,
                     uint32_t *codes)
{
    uint32_t code = 0;
    int k = 0;
    for (uint32_t len = 1; len <= 16; len++) {
        for (int i = 0; i < counts[len - 1]; i++, k++) {
            const uint32_t cat = values[k] & 15;
            codes[values[k]] = (code++ << cat) << 5 | (len + cat);
        }
        code <<= 1;
    }
}

unsigned char *jpeg_put16(unsigned char *p, unsigned v)
{
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
    return p + 2;
}

}  // namespace

void jpeg_block_order_make(jpeg_block_order *o, int transpose, int odd_rows, int odd_columns)
{
    o->negate = 0;
    for (int k = 0; k < 64; k++) {
        const int r = jpeg_natural[k] >> 3, c = jpeg_natural[k] & 7;
        o->from[k] = (unsigned char)(transpose ? c * 8 + r : r * 8 + c);
        if (((r & 1) && odd_rows) ^ ((c & 1) && odd_columns))
            o->negate |= 1ull << k;
    }
    for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++)
            for (int l = 0; l < 16; l++) {
                const int f = o->from[16 * j + l];
                o->shuffle[j][i][l] = (unsigned char)(f >> 4 == i ? f & 15 : 0x80);
            }
}

uint64_t jpeg_nonzero_plain(const int16_t *block, const jpeg_block_order *o)
{
    uint64_t m = 0;
    for (int k = 0; k < 64; k++)
        m |= (uint64_t)(block[o->from[k]] != 0) << k;
    return m;
}

// The coefficients packed to bytes (with saturation, so that none that is
// not 0 becomes 0), compared with 0, and shuffled into zigzag order.
__attribute__((target("ssse3"))) uint64_t jpeg_nonzero_ssse3(const int16_t *block,
                                                               const jpeg_block_order *o)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i is_zero[4];
    for (int i = 0; i < 4; i++) {
        const __m128i a = _mm_loadu_si128((const __m128i *)(block + 16 * i));
        const __m128i b = _mm_loadu_si128((const __m128i *)(block + 16 * i + 8));
        is_zero[i] = _mm_cmpeq_epi8(_mm_packs_epi16(a, b), zero);
    }
    uint64_t zeros = 0;
    for (int j = 0; j < 4; j++) {
        __m128i g = _mm_shuffle_epi8(is_zero[0], _mm_load_si128((const __m128i *)o->shuffle[j][0]));
        for (int i = 1; i < 4; i++)
            g = _mm_or_si128(
                g, _mm_shuffle_epi8(is_zero[i], _mm_load_si128((const __m128i *)o->shuffle[j][i])));
        zeros |= (uint64_t)(unsigned)_mm_movemask_epi8(g) << (16 * j);
    }
    return ~zeros;
}

int jpeg_huffman_table(const uint64_t freq_in[256], unsigned char counts[16], unsigned char values[256])
{
    // Symbol 256 stands for the code of all 1 bits, which no symbol may
    // have: with the least count it ends up with the longest code, and is
    // dropped at the end.
    uint64_t freq[257];
    int size[257], next[257];
    for (int i = 0; i < 256; i++)
        freq[i] = freq_in[i];
    freq[256] = 1;
    for (int i = 0; i <= 256; i++) {
        size[i] = 0;
        next[i] = -1;
    }
    // Join the two least frequent trees (the higher symbol first on ties)
    // until one is left; each symbol's code grows by a bit each time its
    // tree is joined.
    for (;;) {
        int v1 = -1, v2 = -1;
        for (int i = 0; i <= 256; i++)
            if (freq[i] && (v1 < 0 || freq[i] <= freq[v1]))
                v1 = i;
        for (int i = 0; i <= 256; i++)
            if (freq[i] && i != v1 && (v2 < 0 || freq[i] <= freq[v2]))
                v2 = i;
        if (v2 < 0)
            break;
        freq[v1] += freq[v2];
        freq[v2] = 0;
        for (size[v1]++; next[v1] >= 0; size[v1]++)
            v1 = next[v1];
        next[v1] = v2;
        for (size[v2]++; next[v2] >= 0; size[v2]++)
            v2 = next[v2];
    }
    int bits[258] = {};
    for (int i = 0; i <= 256; i++)
        bits[size[i]]++;
    // Codes longer than 16 bits: two of the longest become one a bit
    // shorter and the child of a shorter code, which grows by a bit.
    for (int i = 257; i > 16; i--)
        while (bits[i] > 0) {
            int j = i - 2;
            while (bits[j] == 0)
                j--;
            bits[i] -= 2;
            bits[i - 1]++;
            bits[j + 1] += 2;
            bits[j]--;
        }
    int longest = 16;
    while (bits[longest] == 0)
        longest--;
    bits[longest]--;  // the reserved code
    for (int l = 1; l <= 16; l++)
        counts[l - 1] = (unsigned char)bits[l];
    // The symbols by code length, and among those of one length the more
    // frequent first, since the limit may cut them across two lengths.
    int n = 0;
    for (int s = 0; s < 256; s++) {
        if (!size[s])
            continue;
        int i = n++;
        for (; i > 0; i--) {
            const int t = values[i - 1];
            if (size[t] < size[s] || (size[t] == size[s] && freq_in[t] >= freq_in[s]))
                break;
            values[i] = (unsigned char)t;
        }
        values[i] = (unsigned char)s;
    }
    return n;
}

int jpeg_scan_count(const jpeg_scan_walk *w, jpeg_scan *s)
{
    memset(s, 0, sizeof *s);
    const int n = w->ncomp;
    size_t per_mcu = 0;
    for (int c = 0; c < n; c++)
        per_mcu += n == 1 ? 1 : (size_t)w->comp[c].h * w->comp[c].v;
    s->blocks = (size_t)w->mcus_w * (size_t)w->mcus_h * per_mcu;
    s->nonzero = (uint64_t *)heap_block(s->blocks * sizeof(uint64_t));
    jpeg_counter *k = (jpeg_counter *)calloc(1, sizeof(jpeg_counter));
    if (!s->nonzero || !k) {
        free(k);
        jpeg_scan_release(s);
        return 0;
    }
    s->tables = 1;
    for (int c = 0; c < n; c++) {
        k->table[c] = w->comp[c].table;
        if (w->comp[c].table)
            s->tables = 2;
    }
    k->mask = s->nonzero;
    k->nonzero = kernels().jpeg_nonzero;
    k->order = w->order;
    jpeg_walk(w, *k);
    if (k->too_big) {
        free(k);
        jpeg_scan_release(s);
        return 0;
    }
    uint64_t bits = 0;
    for (int t = 0; t < 2 * s->tables; t++) {
        s->nvalues[t] = jpeg_huffman_table(k->freq[t], s->counts[t], s->values[t]);
        for (int l = 1, i = 0; l <= 16; l++)
            for (int j = 0; j < s->counts[t][l - 1]; j++, i++) {
                const unsigned sym = s->values[t][i];
                bits += k->freq[t][sym] * (uint64_t)(l + (sym & 15));
            }
    }
    s->bits = bits;
    free(k);
    return 1;
}

size_t jpeg_scan_bound(const jpeg_scan_walk *w, const jpeg_scan *s)
{
    const size_t mcus = (size_t)w->mcus_w * (size_t)w->mcus_h;
    const size_t intervals = w->restart_interval ? (mcus + w->restart_interval - 1) / w->restart_interval : 1;
    size_t tables = 4;
    for (int t = 0; t < 2 * s->tables; t++)
        tables += 17 + (size_t)s->nvalues[t];
    // Every byte of the data stuffed, a byte of padding per interval, a
    // marker before each interval but the first.
    return tables + 6 + 2 * 3 + 3 + 2 * ((size_t)(s->bits / 8) + intervals) + 2 * intervals + 16;
}

unsigned char *jpeg_scan_write(const jpeg_scan_walk *w, const jpeg_scan *s, unsigned char *out)
{
    uint32_t dc[2][16] = {}, ac[2][256] = {};
    uint32_t value_bits[4096];
    size_t length = 2;
    for (int t = 0; t < 2 * s->tables; t++)
        length += 17 + (size_t)s->nvalues[t];
    unsigned char *p = out;
    *p++ = 0xFF;
    *p++ = 0xC4;
    p = jpeg_put16(p, (unsigned)length);
    for (int t = 0; t < 2 * s->tables; t++) {
        *p++ = (unsigned char)((t & 1) << 4 | t >> 1);
        memcpy(p, s->counts[t], 16);
        memcpy(p + 16, s->values[t], (size_t)s->nvalues[t]);
        p += 16 + s->nvalues[t];
        jpeg_make_codes(s->counts[t], s->values[t], (t & 1) ? ac[t >> 1] : dc[t >> 1]);
    }
    *p++ = 0xFF;
    *p++ = 0xDA;
    p = jpeg_put16(p, 6 + 2 * (unsigned)w->ncomp);
    *p++ = (unsigned char)w->ncomp;
    for (int c = 0; c < w->ncomp; c++) {
        *p++ = (unsigned char)w->comp[c].id;
        *p++ = (unsigned char)(w->comp[c].table << 4 | w->comp[c].table);
    }
    *p++ = 0;
    *p++ = 63;
    *p++ = 0;

    for (int v = -2048; v < 2048; v++) {
        const unsigned cat = jpeg_category(jpeg_magnitude(v));
        // Negative values are coded as v - 1 in their category's bits.
        value_bits[v + 2048] = ((unsigned)(v < 0 ? v - 1 : v) & ((1u << cat) - 1)) | cat << 16;
    }
    jpeg_writer_pass pass;
    pass.bits = {0, 0, p};
    pass.pred[0] = pass.pred[1] = pass.pred[2] = 0;
    for (int c = 0; c < w->ncomp; c++) {
        pass.dc[c] = dc[w->comp[c].table];
        pass.ac[c] = ac[w->comp[c].table];
    }
    pass.value_bits = value_bits + 2048;
    pass.mask = s->nonzero;
    pass.order = w->order;
    pass.next_restart = 0;
    jpeg_walk(w, pass);
    jpeg_pad(pass.bits);
    return pass.bits.p;
}

void jpeg_scan_release(jpeg_scan *s)
{
    free(s->nonzero);
    s->nonzero = nullptr;
}

}  // namespace quilm
