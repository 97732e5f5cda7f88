// A baseline scan coded again in another order of its blocks, from
// records of its symbols made as it is decoded.
//
//   read    each MCU decoded with the places of the written blocks'
//           zigzag order; per block its DC kept apart, and its AC symbols
//           (found from the mask of its nonzero coefficients, as the scan
//           writer finds them) stored as its record, a byte each but for
//           the few large values, the bytes counted
//   tables  the DC values walked in the written order, their
//           differences counted; the Huffman tables made
//   write   per block of the written scan, its DC difference and its
//           record's symbols coded, each byte's symbol and value bits
//           from one table
#include "jpeg_recode.h"

#include <emmintrin.h>
#include <stdlib.h>
#include <string.h>

#include "jpeg_entropy.h"
#include "kernels.h"
#include "raster.h"

namespace quilm {
namespace {

// MCUs ahead of the written order whose records are asked for.
const int recode_prefetch_mcus = 4;

// The most bytes a record takes: three ZRLs and three bytes for each of
// 63 coefficients, and the end.
const size_t record_most = 3 + 3 * 63 + 1;

// Record bytes.
enum : unsigned char { REC_EOB = 0x00, REC_ZRL = 0xF0, REC_END = 0x80, REC_WIDE = 8 };

inline unsigned category(int v)
{
    const unsigned m = v < 0 ? 0u - (unsigned)v : (unsigned)v;
    return 31 - (unsigned)__builtin_clz(2 * m + 1);
}

// Where each block of an MCU of the read scan lies: its component and
// its place among the component's blocks of the MCU.
struct mcu_block {
    int c, dx, dy;
};

// What making the records works with.
struct record_maker {
    uint32_t (*bytes)[256];     // counts by record byte, per table of the scan
    uint32_t wide[2][256];      // the symbols of the values that take three bytes
    const int16_t *sign;        // per zigzag place of the written block: -1 to change sign
    jpeg_ac_mask_fn *ac_mask;
};

// The record of a block (written zigzag order, signs not yet changed) at
// rec, its bytes counted with table t.  Returns the bytes it took, or 0
// where all its AC coefficients are zero (the block takes the shared
// record) or one is out of range (*outside set).  What it works with is
// taken into locals first: the record's bytes may alias anything.
inline size_t make_record(record_maker &mk, int16_t *blk, int t, unsigned char *rec, unsigned *outside)
{
    uint64_t m = mk.ac_mask(blk, mk.sign, outside);
    if (!m || *outside)
        return 0;
    uint32_t *const bytes = mk.bytes[t];
    uint32_t *const wide_counts = mk.wide[t];
    unsigned char *out = rec;
    unsigned zrl = 0, last = 0;
    while (m) {
        const unsigned k = (unsigned)__builtin_ctzll(m);
        m &= m - 1;
        const int v = blk[k];
        const unsigned run = k - last - 1;
        last = k;
        if (__builtin_expect(run > 15, 0)) {  // a ZRL for each 16 zeros
            out[0] = out[1] = out[2] = REC_ZRL;
            zrl += run >> 4;
            out += run >> 4;
        }
        const unsigned r4 = (run & 15) << 4;
        if (__builtin_expect((unsigned)(v + 7) <= 14, 1)) {
            const unsigned b = r4 | ((unsigned)v & 15);
            *out++ = (unsigned char)b;
            bytes[b]++;
        } else {
            const int16_t wide = (int16_t)v;
            out[0] = (unsigned char)(r4 | REC_WIDE);
            memcpy(out + 1, &wide, 2);
            out += 3;
            wide_counts[r4 | category(v)]++;
        }
    }
    const unsigned char end = last == 63 ? REC_END : REC_EOB;
    *out++ = end;
    bytes[end]++;
    bytes[REC_ZRL] += zrl;
    return (size_t)(out - rec);
}

// Room for `more` bytes past r->used, the records kept.
int records_room(jpeg_recoded *r, size_t more)
{
    if (r->room - r->used >= more)
        return 1;
    const size_t room = 2 * r->room + more;
    if (room > UINT32_MAX)
        return 0;
    unsigned char *grown = (unsigned char *)heap_block(room);
    if (!grown)
        return 0;
    memcpy(grown, r->records, r->used);
    free(r->records);
    r->records = grown;
    r->room = room;
    return 1;
}

}  // namespace

uint64_t jpeg_ac_mask_plain(int16_t *block, const int16_t *sign, unsigned *outside)
{
    uint64_t m = 0;
    for (int k = 1; k < 64; k++) {
        const int v = block[k];
        m |= (uint64_t)(v != 0) << k;
        *outside |= v < -1023 || v > 1023;
        block[k] = (int16_t)((v ^ sign[k]) - sign[k]);
    }
    return m;
}

// The coefficients packed to bytes (with saturation, so that none that is
// not 0 becomes 0) and compared with 0; their least and greatest compared
// with the range, the DC's lane aside; the signs changed as x ^ s - s.
uint64_t jpeg_ac_mask_sse2(int16_t *block, const int16_t *sign, unsigned *outside)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i lo = _mm_set1_epi16(32767), hi = _mm_set1_epi16(-32768);
    uint64_t zeros = 0;
    for (int i = 0; i < 4; i++) {
        __m128i a = _mm_loadu_si128((const __m128i *)(block + 16 * i));
        const __m128i b = _mm_loadu_si128((const __m128i *)(block + 16 * i + 8));
        const __m128i sa = _mm_loadu_si128((const __m128i *)(sign + 16 * i));
        const __m128i sb = _mm_loadu_si128((const __m128i *)(sign + 16 * i + 8));
        zeros |= (uint64_t)(unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_packs_epi16(a, b), zero)) << (16 * i);
        _mm_storeu_si128((__m128i *)(block + 16 * i), _mm_sub_epi16(_mm_xor_si128(a, sa), sa));
        _mm_storeu_si128((__m128i *)(block + 16 * i + 8), _mm_sub_epi16(_mm_xor_si128(b, sb), sb));
        if (i == 0)
            a = _mm_insert_epi16(a, 0, 0);
        lo = _mm_min_epi16(lo, _mm_min_epi16(a, b));
        hi = _mm_max_epi16(hi, _mm_max_epi16(a, b));
    }
    const __m128i out = _mm_or_si128(_mm_cmplt_epi16(lo, _mm_set1_epi16(-1023)),
                                     _mm_cmpgt_epi16(hi, _mm_set1_epi16(1023)));
    *outside |= (unsigned)_mm_movemask_epi8(out);
    return ~zeros & ~1ull;
}

void jpeg_recode_choose_kernels(unsigned features, kernel_table *t)
{
    t->jpeg_ac_mask = features & CPU_SSE2 ? jpeg_ac_mask_sse2 : jpeg_ac_mask_plain;
}

void jpeg_recoded_release(jpeg_recoded *r)
{
    free(r->dc);
    free(r->at);
    free(r->records);
    memset(r, 0, sizeof *r);
}

int jpeg_recode_read(jpeg_stream *s, const jpeg_block_order *order, jpeg_recoded *r)
{
    memset(r, 0, sizeof *r);
    // The place in the written block of each coefficient of the read one,
    // both in zigzag order.
    uint8_t written[64], position[64];
    for (int k = 0; k < 64; k++)
        written[order->from[k]] = (uint8_t)k;
    for (int k = 0; k < 64; k++)
        position[k] = written[jpeg_natural_places.at[k]];
    jpeg_places places;
    jpeg_places_make(&places, position);

    size_t blocks = 0;
    for (int c = 0; c < s->ncomp; c++) {
        r->first[c] = blocks;
        blocks += (size_t)s->comp[c].blocks_w * (size_t)s->comp[c].blocks_h;
    }
    // About a byte for every five bits of data, to begin with.
    const size_t mcu_bytes = (size_t)jpeg_max_mcu_blocks * record_most;
    const size_t data = s->length - s->pos;
    if (blocks > UINT32_MAX || data > UINT32_MAX / 2)
        return -1;
    r->room = 1 + blocks / 2 + data * 8 / 5 + mcu_bytes;
    r->dc = (int16_t *)heap_block(blocks * sizeof(int16_t));
    r->at = (uint32_t *)heap_block(blocks * sizeof(uint32_t));
    r->records = (unsigned char *)heap_block(r->room);
    int16_t *mcu = (int16_t *)heap_block(64 * jpeg_max_mcu_blocks * sizeof(int16_t) + 32);
    record_maker mk;
    memset(mk.wide, 0, sizeof mk.wide);
    mk.sign = order->sign;
    mk.bytes = (uint32_t(*)[256])calloc(2, sizeof *mk.bytes);
    mk.ac_mask = kernels().jpeg_ac_mask;
    unsigned outside = 0;
    int ok = 0;
    if (!r->dc || !r->at || !r->records || !mcu || !mk.bytes)
        goto done;
    r->records[0] = REC_EOB;  // the shared record
    r->used = 1;
    {
        int16_t *const blk0 = (int16_t *)((uintptr_t)(mcu + 15) & ~(uintptr_t)31);
        mcu_block where[jpeg_max_mcu_blocks];
        int n = 0;
        for (int i = 0; i < s->scan_n; i++) {
            const int c = s->order[i];
            for (int y = 0; y < s->comp[c].v; y++)
                for (int x = 0; x < s->comp[c].h; x++)
                    where[n++] = {c, x, y};
        }
        jpeg_scan_reader sc;
        jpeg_scan_begin(s, &sc);
        sc.places = places.at;
        const int mw = jpeg_scan_mcus_w(s), mh = jpeg_scan_mcus_h(s);
        for (int my = 0; my < mh; my++)
            for (int mx = 0; mx < mw; mx++) {
                uint64_t ac;
                if (!records_room(r, mcu_bytes) || !jpeg_decode_mcu(&sc, blk0, &ac))
                    goto done;
                for (int b = 0; b < n; b++) {
                    const jpeg_component &comp = s->comp[where[b].c];
                    const int t = where[b].c ? 1 : 0;
                    const size_t at = r->first[where[b].c] +
                                      (size_t)(my * comp.v + where[b].dy) * (size_t)comp.blocks_w +
                                      (size_t)(mx * comp.h + where[b].dx);
                    int16_t *blk = blk0 + 64 * b;
                    r->dc[at] = blk[0];
                    const size_t bytes = ac >> b & 1 ? make_record(mk, blk, t, r->records + r->used, &outside) : 0;
                    if (bytes) {
                        r->at[at] = (uint32_t)r->used;
                        r->used += bytes;
                    } else {
                        r->at[at] = 0;
                        mk.bytes[t][REC_EOB]++;
                    }
                }
                if (outside || !jpeg_mcu_end(s, &sc, my == mh - 1 && mx == mw - 1))
                    goto done;
            }
    }
    ok = jpeg_read_to_scan(s) == JPEG_END;
    // Each byte's count to its symbol's.
    for (int t = 0; t < 2; t++) {
        for (int i = 0; i < 256; i++)
            r->ac_counts[t][i] = mk.wide[t][i];
        for (int b = 0; b < 256; b++) {
            const uint32_t n = mk.bytes[t][b];
            const int v = (b & 15) >= 8 ? (b & 15) - 16 : b & 15;
            if (b == REC_EOB || b == REC_ZRL)
                r->ac_counts[t][b] += n;
            else if (v != 0 && v != -8)
                r->ac_counts[t][(b & 0xF0) | category(v)] += n;
        }
    }
done:
    if (!ok)
        jpeg_recoded_release(r);
    free(mk.bytes);
    free(mcu);
    return ok;
}

// The written scan's walk: calls f(c, index) for each block in the order
// the scan codes them, and between MCUs restart(i) where the i-th restart
// interval ends.  ahead(c, index, far) is each block of the MCU some MCUs
// on, and of the MCU four times as far on (or the same, near the end of
// the row).
template <class Block, class Restart, class Ahead>
inline void walk_blocks(const jpeg_scan_walk *w, const jpeg_recoded *r, Block f, Restart restart,
                        Ahead ahead)
{
    const int n = w->ncomp;
    int h[3], v[3];
    ptrdiff_t col[3], row[3];
    for (int c = 0; c < n; c++) {
        h[c] = n == 1 ? 1 : w->comp[c].h;
        v[c] = n == 1 ? 1 : w->comp[c].v;
        col[c] = w->comp[c].col_step;
        row[c] = w->comp[c].row_step;
    }
    int left = w->restart_interval;
    size_t interval = 0;
    for (int my = 0; my < w->mcus_h; my++) {
        ptrdiff_t at[3];
        for (int c = 0; c < n; c++)
            at[c] = (ptrdiff_t)r->first[c] + w->comp[c].start + my * v[c] * row[c];
        for (int mx = 0; mx < w->mcus_w; mx++) {
            if (w->restart_interval) {
                if (left == 0) {
                    restart(interval++);
                    left = w->restart_interval;
                }
                left--;
            }
            if (mx + recode_prefetch_mcus < w->mcus_w)
                for (int c = 0; c < n; c++)
                    for (int j = 0; j < v[c]; j++)
                        for (int i = 0; i < h[c]; i++) {
                            const ptrdiff_t block = at[c] + j * row[c] + i * col[c];
                            const ptrdiff_t near = block + recode_prefetch_mcus * h[c] * col[c];
                            const ptrdiff_t far = block + 4 * recode_prefetch_mcus * h[c] * col[c];
                            ahead(c, (size_t)near, mx + 4 * recode_prefetch_mcus < w->mcus_w ? (size_t)far : (size_t)near);
                        }
            for (int c = 0; c < n; c++) {
                for (int j = 0; j < v[c]; j++)
                    for (int i = 0; i < h[c]; i++)
                        f(c, (size_t)(at[c] + j * row[c] + i * col[c]));
                at[c] += h[c] * col[c];
            }
        }
    }
}

int jpeg_recode_tables(const jpeg_scan_walk *w, const jpeg_recoded *r, jpeg_scan *s)
{
    memset(s, 0, sizeof *s);
    uint32_t dc_counts[2][16] = {};
    int pred[3] = {0, 0, 0};
    unsigned outside = 0;
    walk_blocks(
        w, r,
        [&](int c, size_t at) {
            const int v = r->dc[at];
            if (v < -1024 || v > 1023) {
                outside = 1;
                return;
            }
            dc_counts[w->comp[c].table][category(v - pred[c])]++;
            pred[c] = v;
        },
        [&](size_t) {
            pred[0] = pred[1] = pred[2] = 0;
            s->nintervals++;
        },
        [&](int, size_t, size_t far) { __builtin_prefetch(r->dc + far); });
    if (outside)
        return 0;
    uint64_t freq[4][256];
    for (int t = 0; t < 4; t++)
        for (int i = 0; i < 256; i++)
            freq[t][i] = t & 1 ? r->ac_counts[t >> 1][i] : i < 16 ? dc_counts[t >> 1][i] : 0;
    jpeg_scan_tables(w, freq, s);
    return 1;
}

namespace {

// Per record byte of one table, what it puts: its code and value bits
// (bits 8-31) and their length (bits 0-7), for a coefficient or a ZRL; for
// a byte followed by its value, its run (bits 4-7) and bit 31; for one
// that ends the record, bits 30 and 31, and for an end of block the EOB's
// code too.
struct record_codes {
    uint32_t of[256];
};

const uint32_t rec_special = 1u << 31, rec_end = 1u << 30;

// codes: a table's AC codes as jpeg_scan_write_head makes them.
void record_codes_make(record_codes *t, const uint32_t *codes, const jpeg_values *values)
{
    for (int b = 0; b < 256; b++) {
        const int v = (b & 15) >= 8 ? (b & 15) - 16 : b & 15;
        uint32_t e = 0;
        if (b == REC_ZRL) {
            e = values->at[2048];  // no value bits
        } else if (v == -8) {
            t->of[b] = rec_special | (uint32_t)(b & 0xF0);
            continue;
        } else if (v == 0) {
            const uint32_t code = codes[0];
            t->of[b] = rec_special | rec_end | (b == REC_EOB ? (code >> 5) << 8 | (code & 31) : 0);
            continue;
        } else {
            e = values->at[v + 2048];
        }
        const uint32_t code = codes[((uint32_t)(b & 0xF0) | e >> 16) & 255];
        t->of[b] = (code >> 5 | (e & 0xFFFF)) << 8 | (code & 31);
    }
}

// The bit writer of a block, in registers: the top 64 - free bits of acc
// pending, free >= 57 after each flush.
struct block_bits {
    uint64_t acc;
    unsigned free;
    unsigned char *p;
};

// Puts code and value bits e >> 8 of length e & 255.  Only a put of no
// bits (a record's end with no end of block) can leave 64 free, and it
// has no bits to shift.
inline __attribute__((always_inline)) void block_put(block_bits &b, uint64_t e)
{
    b.free -= (unsigned)(e & 255);
    b.acc |= (e >> 8) << (b.free & 63);
}

inline __attribute__((always_inline)) void block_flush(block_bits &b)
{
    jpeg_scan_bits w = {b.acc, 64 - b.free, b.p};
    jpeg_scan_flush(w);
    b = {w.acc, 64 - w.n, w.p};
}

// A block of the written scan coded: its DC difference's code and value
// bits (as block_put takes them), then its record's.  Each symbol with its
// value bits takes at most 27 bits, so two go between flushes; the block
// ends flushed.  The bit writer works in a local copy, since its bytes may
// alias anything.
inline void code_block(jpeg_scan_bits &bits, uint64_t dc, const unsigned char *p, const uint32_t *of,
                       const uint32_t *ac_codes, const uint32_t *vb)
{
    block_bits b = {bits.acc, 64 - bits.n, bits.p};
    block_put(b, dc);
    for (;;) {
        uint32_t e = of[p[0]];
        if (__builtin_expect(e & rec_special, 0))
            goto special;
        block_put(b, e);
        block_flush(b);
        e = of[p[1]];
        p += 2;
        if (__builtin_expect(e & rec_special, 0)) {
            p--;
            goto special;
        }
        block_put(b, e);
        continue;
    special:
        // The end (with an end of block or not), or a value in the next
        // two bytes.
        if (e & rec_end) {
            block_put(b, e & 0x3FFFFFFF);
            block_flush(b);
            bits = {b.acc, 64 - b.free, b.p};
            return;
        }
        int16_t wide;
        memcpy(&wide, p + 1, 2);
        const uint32_t v = vb[wide], code = ac_codes[(e & 0xF0) | v >> 16];
        block_put(b, (uint64_t)(code >> 5 | (v & 0xFFFF)) << 8 | (code & 31));
        block_flush(b);
        p += 3;
    }
}

}  // namespace

unsigned char *jpeg_recode_write(const jpeg_scan_walk *w, const jpeg_recoded *r, const jpeg_scan *s,
                                 unsigned char *out)
{
    jpeg_values *values = (jpeg_values *)malloc(sizeof(jpeg_values));
    record_codes *of = (record_codes *)malloc(2 * sizeof(record_codes));
    if (!values || !of) {
        free(values);
        free(of);
        return nullptr;
    }
    jpeg_values_make(values);
    const uint32_t *const vb = values->at + 2048;
    uint32_t codes[1024];
    jpeg_scan_bits bits = {0, 0, jpeg_scan_write_head(w, s, out, codes)};
    for (int t = 0; t < s->tables; t++)
        record_codes_make(of + t, codes + 512 * t + 256, values);
    int pred[3] = {0, 0, 0};
    const unsigned char *const records = r->records;
    const uint32_t *const at_of = r->at;
    const int16_t *const dc_of = r->dc;
    walk_blocks(
        w, r,
        [&](int c, size_t at) {
            const int t = w->comp[c].table;
            const int v = dc_of[at];
            const uint32_t e = vb[v - pred[c]], code = codes[512 * t + (e >> 16)];
            pred[c] = v;
            code_block(bits, (uint64_t)(code >> 5 | (e & 0xFFFF)) << 8 | (code & 31), records + at_of[at],
                       of[t].of, codes + 512 * t + 256, vb);
        },
        [&](size_t i) {
            jpeg_bits_restart(bits, i);
            pred[0] = pred[1] = pred[2] = 0;
        },
        [&](int, size_t at, size_t far) {
            __builtin_prefetch(records + at_of[at]);
            __builtin_prefetch(at_of + far);
            __builtin_prefetch(dc_of + far);
        });
    jpeg_bits_pad(bits);
    free(of);
    free(values);
    return bits.p;
}

}  // namespace quilm
