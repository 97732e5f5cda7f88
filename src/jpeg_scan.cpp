// The baseline scan writer of the DCT-domain turns.
//
// Two passes, the first over the blocks in the order the scan codes them,
// the second over what the first found:
//   count  each block's nonzero coefficients as a 64-bit mask in zigzag
//          order (a byte shuffle of the block), walked to find its
//          symbols, which are counted and stored with their value bits
//          one after another; from the counts the optimal code lengths,
//          at most 16 bits each
//   write  the stored symbols coded two at a time into a 64-bit bit
//          buffer with no branch on their kind; a flush stores eight bytes
//          at once unless one of the complete ones is 0xFF, which a
//          byte-by-byte path stuffs
// The blocks are read straight from the source planes, once, so a turn
// makes no copy of the coefficients; the walk asks for the blocks a few
// MCUs ahead of itself, since a turn reads its source down the columns.
#include "jpeg_scan.h"

#include <immintrin.h>
#include <stdlib.h>
#include <string.h>

#include "jpeg_encoder.h"
#include "jpeg_entropy.h"
#include "jpeg_segments.h"
#include "kernels.h"
#include "raster.h"

namespace quilm {
namespace {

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

// Most symbols a block can give: its DC, and for each AC either the
// coefficient or, for each 16 zeros before one, a ZRL; then an EOB.  And
// room for the two ZRLs past the last that may be stored and not kept.
const size_t jpeg_block_symbols = 65 + 2;

}  // namespace

void jpeg_values_make(jpeg_values *t)
{
    for (int v = -2048; v < 2048; v++) {
        const unsigned cat = jpeg_category(jpeg_magnitude(v));
        t->at[v + 2048] = cat << 16 | ((unsigned)(v - (v < 0)) & ((1u << cat) - 1));
    }
    for (int v = -2047; v < 2048; v++)
        t->at[v + 6144] = t->at[-v + 2048];
    t->at[-2048 + 6144] = 0;  // out of range, never looked up
}

namespace {

// Room for at least `more` further symbols in s->symbols, whose first
// `used` are kept.  The buffer is on huge pages: its first writes would
// otherwise fault a page at a time.
int jpeg_symbols_room(jpeg_scan *s, size_t used, size_t more)
{
    if (s->capacity - used >= more)
        return 1;
    const size_t capacity = 2 * s->capacity + more;
    uint32_t *grown = (uint32_t *)heap_block(capacity * sizeof(uint32_t));
    if (!grown)
        return 0;
    memcpy(grown, s->symbols, used * sizeof(uint32_t));
    free(s->symbols);
    s->symbols = grown;
    s->capacity = capacity;
    return 1;
}

// The walk in scan order, asking for the blocks a few MCUs ahead: each
// block's symbols stored one after another, with where each restart
// interval ends.  K::nonzero is the mask kernel; each variant's entry
// point below flattens the walk, so that the kernel is inside it.
template <class K>
inline int jpeg_symbols(const jpeg_scan_walk *w, jpeg_scan *s)
{
    jpeg_values *values = (jpeg_values *)malloc(sizeof(jpeg_values));
    if (!values)
        return 0;
    jpeg_values_make(values);
    const uint32_t *vb = values->at + 2048;
    const jpeg_block_order *order = w->order;
    const unsigned char *from = order->from;
    // Where each zigzag position's value is looked up: at +4096 for those
    // that change sign.
    int16_t table[64];
    for (int k = 0; k < 64; k++)
        table[k] = (int16_t)(order->sign[k] & 4096);

    const int n = w->ncomp;
    int h[3], v[3], pred[3] = {0, 0, 0};
    uint32_t dc_base[3];
    ptrdiff_t col[3], row[3], mcu_col[3], mcu_row[3];
    size_t per_mcu = 0;
    for (int c = 0; c < n; c++) {
        h[c] = n == 1 ? 1 : w->comp[c].h;
        v[c] = n == 1 ? 1 : w->comp[c].v;
        col[c] = 64 * w->comp[c].col_step;
        row[c] = 64 * w->comp[c].row_step;
        mcu_col[c] = h[c] * col[c];
        mcu_row[c] = v[c] * row[c];
        per_mcu += (size_t)h[c] * v[c];
        dc_base[c] = 512 * (uint32_t)w->comp[c].table;
    }
    const size_t mcu_symbols = per_mcu * jpeg_block_symbols;
    unsigned outside = 0;
    int left = w->restart_interval;
    uint32_t *out = s->symbols, *room_end = s->symbols + s->capacity;
    for (int my = 0; my < w->mcus_h; my++) {
        const int16_t *at[3];
        for (int c = 0; c < n; c++)
            at[c] = w->comp[c].base + 64 * w->comp[c].start + my * mcu_row[c];
        for (int mx = 0; mx < w->mcus_w; mx++) {
            if (__builtin_expect((size_t)(room_end - out) < mcu_symbols, 0)) {
                const size_t used = (size_t)(out - s->symbols);
                if (!jpeg_symbols_room(s, used, mcu_symbols)) {
                    free(values);
                    return 0;
                }
                out = s->symbols + used;
                room_end = s->symbols + s->capacity;
            }
            if (w->restart_interval) {
                if (left == 0) {
                    s->interval_ends[s->nintervals++] = (size_t)(out - s->symbols);
                    pred[0] = pred[1] = pred[2] = 0;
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
                const uint32_t dc = dc_base[c], ac = dc + 256;
                for (int j = 0; j < v[c]; j++)
                    for (int i = 0; i < h[c]; i++) {
                        const int16_t *b = at[c] + j * row[c] + i * col[c];
                        const uint64_t m = K::nonzero(b, order, &outside);
                        // Values out of range must not reach the table; DC
                        // values within -1024..1023 keep the difference
                        // within it.
                        if (__builtin_expect(outside != 0, 0)) {
                            free(values);
                            return 0;
                        }
                        const int diff = b[0] - pred[c];
                        pred[c] = b[0];
                        *out++ = (dc << 16) + vb[diff];
                        uint64_t rest = m & ~1ull;
                        int last = 0;
                        while (rest) {
                            const int k = __builtin_ctzll(rest);
                            rest &= rest - 1;
                            const unsigned run = (unsigned)(k - last - 1);
                            last = k;
                            // A ZRL for each 16 zeros (at most 3), stored
                            // without a branch on the run.
                            out[0] = out[1] = out[2] = (ac + 0xF0) << 16;
                            out += run >> 4;
                            const uint32_t e = vb[b[from[k]] + table[k]];
                            *out++ = ((ac + ((run & 15) << 4)) << 16) + e;
                        }
                        if (last != 63)
                            *out++ = ac << 16;
                    }
                at[c] += mcu_col[c];
            }
        }
    }
    free(values);
    s->nsymbols = (size_t)(out - s->symbols);
    return 1;
}

struct jpeg_plain_kernel {
    static inline uint64_t nonzero(const int16_t *b, const jpeg_block_order *o, unsigned *outside)
    {
        return jpeg_nonzero_plain(b, o, outside);
    }
};

// The coefficients packed to bytes (with saturation, so that none that is
// not 0 becomes 0), compared with 0, and shuffled into zigzag order; their
// least and greatest compared with the range.
__attribute__((target("ssse3"))) inline uint64_t jpeg_nonzero_ssse3_inline(
    const int16_t *block, const jpeg_block_order *o, unsigned *outside)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i is_zero[4], lo = _mm_set1_epi16(32767), hi = _mm_set1_epi16(-32768);
    for (int i = 0; i < 4; i++) {
        const __m128i a = _mm_loadu_si128((const __m128i *)(block + 16 * i));
        const __m128i b = _mm_loadu_si128((const __m128i *)(block + 16 * i + 8));
        lo = _mm_min_epi16(lo, _mm_min_epi16(a, b));
        hi = _mm_max_epi16(hi, _mm_max_epi16(a, b));
        is_zero[i] = _mm_cmpeq_epi8(_mm_packs_epi16(a, b), zero);
    }
    // The least value may be -1024 only in the DC's lane.
    const __m128i out = _mm_or_si128(_mm_cmplt_epi16(lo, _mm_set_epi16(-1023, -1023, -1023, -1023, -1023, -1023, -1023, -1024)),
                                     _mm_cmpgt_epi16(hi, _mm_set1_epi16(1023)));
    *outside |= (unsigned)_mm_movemask_epi8(out);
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

struct jpeg_ssse3_kernel {
    __attribute__((target("ssse3"))) static inline uint64_t nonzero(
        const int16_t *b, const jpeg_block_order *o, unsigned *outside)
    {
        return jpeg_nonzero_ssse3_inline(b, o, outside);
    }
};

}  // namespace

// The last byte filled with 1 bits and flushed: n is 0 afterwards.
void jpeg_bits_pad(jpeg_scan_bits &b)
{
    if (b.n & 7) {
        const unsigned pad = 8 - (b.n & 7);
        jpeg_scan_put(b, (1u << pad) - 1, pad);
    }
    jpeg_scan_flush(b);
}

void jpeg_bits_restart(jpeg_scan_bits &b, size_t i)
{
    jpeg_bits_pad(b);
    b.p[0] = 0xFF;
    b.p[1] = (unsigned char)(0xD0 + (i & 7));
    b.p += 2;
}

namespace {

// The stored symbols counted, by symbol number, in four tables in turn:
// a symbol that comes again and again (as the commonest do) does not
// wait for its own count to be stored each time.
void jpeg_count_symbols(const uint32_t *from, const uint32_t *end, uint32_t freq[1024])
{
    uint32_t (*part)[1024] = (uint32_t(*)[1024])calloc(4, sizeof *part);
    if (!part) {
        for (; from < end; from++)
            freq[*from >> 16]++;
        return;
    }
    for (; end - from >= 4; from += 4) {
        part[0][from[0] >> 16]++;
        part[1][from[1] >> 16]++;
        part[2][from[2] >> 16]++;
        part[3][from[3] >> 16]++;
    }
    for (; from < end; from++)
        freq[*from >> 16]++;
    for (int i = 0; i < 1024; i++)
        freq[i] += part[0][i] + part[1][i] + part[2][i] + part[3][i];
    free(part);
}

// Symbols from..end coded.  A code with its value bits takes at most 27
// bits (16 and 11), so two go between flushes.  `codes` holds each
// symbol's code and length, with room for as many value bits as its low
// 4 bits say: (code << category) << 5 | (length + category).
void jpeg_code_symbols(jpeg_scan_bits &bits, const uint32_t *codes, const uint32_t *from,
                       const uint32_t *end)
{
    jpeg_scan_bits b = bits;
    for (; end - from >= 2; from += 2) {
        const uint32_t e0 = from[0], e1 = from[1];
        const uint32_t c0 = codes[e0 >> 16], c1 = codes[e1 >> 16];
        jpeg_scan_put(b, c0 >> 5 | (e0 & 0xFFFF), c0 & 31);
        jpeg_scan_put(b, c1 >> 5 | (e1 & 0xFFFF), c1 & 31);
        jpeg_scan_flush(b);
    }
    if (from < end) {
        const uint32_t c = codes[*from >> 16];
        jpeg_scan_put(b, c >> 5 | (*from & 0xFFFF), c & 31);
        jpeg_scan_flush(b);
    }
    bits = b;
}

}  // namespace

void jpeg_block_order_make(jpeg_block_order *o, int transpose, int odd_rows, int odd_columns)
{
    for (int k = 0; k < 64; k++) {
        const int r = jpeg_natural_places.at[k] >> 3, c = jpeg_natural_places.at[k] & 7;
        o->from[k] = (unsigned char)(transpose ? c * 8 + r : r * 8 + c);
        o->sign[k] = (int16_t)((((r & 1) && odd_rows) ^ ((c & 1) && odd_columns)) ? -1 : 0);
    }
    for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++)
            for (int l = 0; l < 16; l++) {
                const int f = o->from[16 * j + l];
                o->shuffle[j][i][l] = (unsigned char)(f >> 4 == i ? f & 15 : 0x80);
            }
}

uint64_t jpeg_nonzero_plain(const int16_t *block, const jpeg_block_order *o, unsigned *outside)
{
    uint64_t m = 0;
    for (int k = 0; k < 64; k++) {
        const int v = block[o->from[k]];
        m |= (uint64_t)(v != 0) << k;
        *outside |= v < (o->from[k] ? -1023 : -1024) || v > 1023;
    }
    return m;
}

uint64_t jpeg_nonzero_ssse3(const int16_t *block, const jpeg_block_order *o, unsigned *outside)
{
    return jpeg_nonzero_ssse3_inline(block, o, outside);
}

static __attribute__((flatten)) int jpeg_symbols_plain(const jpeg_scan_walk *w, jpeg_scan *s)
{
    return jpeg_symbols<jpeg_plain_kernel>(w, s);
}

static __attribute__((target("ssse3"), flatten)) int jpeg_symbols_ssse3(const jpeg_scan_walk *w, jpeg_scan *s)
{
    return jpeg_symbols<jpeg_ssse3_kernel>(w, s);
}

void jpeg_scan_choose_kernels(unsigned features, kernel_table *t)
{
    t->jpeg_symbols = features & CPU_SSSE3 ? jpeg_symbols_ssse3 : jpeg_symbols_plain;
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

void jpeg_scan_tables(const jpeg_scan_walk *w, const uint64_t freq[4][256], jpeg_scan *s)
{
    s->tables = 1;
    for (int c = 0; c < w->ncomp; c++)
        if (w->comp[c].table)
            s->tables = 2;
    uint64_t bits = 0;
    for (int t = 0; t < 2 * s->tables; t++) {
        s->nvalues[t] = jpeg_huffman_table(freq[t], s->counts[t], s->values[t]);
        for (int l = 1, i = 0; l <= 16; l++)
            for (int j = 0; j < s->counts[t][l - 1]; j++, i++) {
                const unsigned sym = s->values[t][i];
                bits += freq[t][sym] * (uint64_t)(l + (sym & 15));
            }
    }
    s->bits = bits;
}

int jpeg_scan_count(const jpeg_scan_walk *w, size_t symbols_hint, jpeg_scan *s)
{
    memset(s, 0, sizeof *s);
    const int n = w->ncomp;
    size_t per_mcu = 0;
    for (int c = 0; c < n; c++)
        per_mcu += n == 1 ? 1 : (size_t)w->comp[c].h * w->comp[c].v;
    const size_t mcus = (size_t)w->mcus_w * (size_t)w->mcus_h;
    s->capacity = symbols_hint + per_mcu * jpeg_block_symbols;
    s->symbols = (uint32_t *)heap_block(s->capacity * sizeof(uint32_t));
    const size_t intervals = w->restart_interval ? mcus / (size_t)w->restart_interval + 1 : 1;
    s->interval_ends = (size_t *)malloc(intervals * sizeof(size_t));
    if (!s->symbols || !s->interval_ends)
        goto fail;
    if (!kernels().jpeg_symbols(w, s))
        goto fail;
    {
        uint32_t counted[1024] = {};
        jpeg_count_symbols(s->symbols, s->symbols + s->nsymbols, counted);
        uint64_t freq[4][256];
        for (int i = 0; i < 1024; i++)
            freq[i >> 8][i & 255] = counted[i];
        jpeg_scan_tables(w, freq, s);
    }
    return 1;
fail:
    jpeg_scan_release(s);
    return 0;
}

size_t jpeg_scan_bound(const jpeg_scan *s)
{
    const size_t intervals = s->nintervals + 1;
    size_t tables = 4;
    for (int t = 0; t < 2 * s->tables; t++)
        tables += 17 + (size_t)s->nvalues[t];
    // Every byte of the data stuffed, a byte of padding per interval, a
    // marker before each interval but the first.
    return tables + 6 + 2 * 3 + 3 + 2 * ((size_t)(s->bits / 8) + intervals) + 2 * intervals + 16;
}

unsigned char *jpeg_scan_write_head(const jpeg_scan_walk *w, const jpeg_scan *s, unsigned char *out,
                                    uint32_t codes[1024])
{
    memset(codes, 0, 1024 * sizeof(uint32_t));
    size_t length = 2;
    for (int t = 0; t < 2 * s->tables; t++)
        length += 17 + (size_t)s->nvalues[t];
    unsigned char *p = out;
    *p++ = 0xFF;
    *p++ = 0xC4;
    p = jpeg_put_be16(p, (unsigned)length);
    for (int t = 0; t < 2 * s->tables; t++) {
        *p++ = (unsigned char)((t & 1) << 4 | t >> 1);
        memcpy(p, s->counts[t], 16);
        memcpy(p + 16, s->values[t], (size_t)s->nvalues[t]);
        p += 16 + s->nvalues[t];
        jpeg_huffman_codes(s->counts[t], s->values[t], codes + 256 * t, 0);
    }
    *p++ = 0xFF;
    *p++ = 0xDA;
    p = jpeg_put_be16(p, 6 + 2 * (unsigned)w->ncomp);
    *p++ = (unsigned char)w->ncomp;
    for (int c = 0; c < w->ncomp; c++) {
        *p++ = (unsigned char)w->comp[c].id;
        *p++ = (unsigned char)(w->comp[c].table << 4 | w->comp[c].table);
    }
    *p++ = 0;
    *p++ = 63;
    *p++ = 0;
    return p;
}

unsigned char *jpeg_scan_write(const jpeg_scan_walk *w, const jpeg_scan *s, unsigned char *out)
{
    uint32_t codes[1024];
    jpeg_scan_bits bits = {0, 0, jpeg_scan_write_head(w, s, out, codes)};
    size_t at = 0;
    for (size_t i = 0; i <= s->nintervals; i++) {
        const size_t end = i < s->nintervals ? s->interval_ends[i] : s->nsymbols;
        jpeg_code_symbols(bits, codes, s->symbols + at, s->symbols + end);
        at = end;
        if (i < s->nintervals)
            jpeg_bits_restart(bits, i);
        else
            jpeg_bits_pad(bits);
    }
    return bits.p;
}

void jpeg_scan_release(jpeg_scan *s)
{
    free(s->symbols);
    free(s->interval_ends);
    s->symbols = nullptr;
    s->interval_ends = nullptr;
}

}  // namespace quilm
