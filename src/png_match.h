// The PNG writer's match finder: stb's deflate constants, the fixed
// Huffman codes, and the hash buckets with the search through them, all
// inline for the writer's one deflate loop; and the hashes of new
// positions, computed ahead with vectors.
#ifndef QUILM_PNG_MATCH_H
#define QUILM_PNG_MATCH_H

#include <stdint.h>
#include <string.h>

#include <emmintrin.h>

#include "deflate_lengths.h"

namespace quilm {

// --- Constants of stb's encoder -------------------------------------------

static const uint32_t png_quality = 8;  // stbi_write_png_compression_level
static const uint32_t png_bucket_entries = 2 * png_quality;
static const uint32_t png_hash_size = 16384;
static const uint32_t png_window = 32768;
static const uint32_t png_max_match = 258;
static const uint32_t png_stored_block = 32767;

// --- Buffer sizes of our own ----------------------------------------------

// Filtered bytes made at a time, past the window kept behind the cursor.
static const size_t png_piece = (size_t)128 << 10;
// Look-ahead the compressor keeps filtered: a lazy match of 258 bytes one
// past the cursor, with room to spare.
static const uint32_t png_look_ahead = 320;
// Readable bytes past the end of the filtered data and of each row copy,
// for whole-vector loads and stores that run over the end.
static const size_t png_slack = 512;
// Pictures of fewer filtered bytes take their buckets from the pool as
// they come.
static const uint64_t png_hand_out_below = (uint64_t)1 << 16;

static inline uint64_t png_load64(const unsigned char *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

static inline void png_store64(unsigned char *p, uint64_t v) { memcpy(p, &v, 8); }

static inline void png_put_be32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

// --- Deflate ----------------------------------------------------------------

// A hash bucket: up to 16 earlier positions and the first eight bytes of
// the string at each (byte k of the entry in slot j at key[k][j]).  The
// slots form a ring: entry r in age order (0 the oldest) is in slot
// r ^ start, start being 0 or 8, so that dropping the older half of a full
// bucket moves nothing.  Buckets are handed out from a pool as hashes
// first come up, so that a small picture touches little memory; pool
// bucket 0 stays empty and stands for the hashes not seen yet; a large
// picture, which uses nearly all, has bucket 1 + h for hash h instead.
// Each hash has a head word: pool index << 8 (while handed out) | count |
// start << 2.
struct png_bucket {
    unsigned char key[8][16];
    uint32_t pos[16];
};

static constexpr uint32_t png_count(uint32_t meta) { return meta & 31; }
static constexpr uint32_t png_start(uint32_t meta) { return (meta >> 2) & 8; }

// Fixed Huffman codes, bit-reversed for a writer that fills bytes from
// their low bit, with the extra bits of lengths and distances after them.
struct png_code {
    uint32_t bits;
    uint32_t count;
};

static constexpr uint32_t png_reverse(uint32_t code, int n)
{
    uint32_t r = 0;
    for (int k = 0; k < n; k++) {
        r = (r << 1) | (code & 1);
        code >>= 1;
    }
    return r;
}

// Literal/length symbol s as its fixed code.
static constexpr png_code png_fixed_code(uint32_t s)
{
    return s <= 143   ? png_code{png_reverse(0x30 + s, 8), 8}
           : s <= 255 ? png_code{png_reverse(0x190 + s - 144, 9), 9}
           : s <= 279 ? png_code{png_reverse(s - 256, 7), 7}
                      : png_code{png_reverse(0xc0 + s - 280, 8), 8};
}

struct png_code_tables {
    png_code literal[256];
    png_code length[259];  // lengths 3 .. 258
    unsigned char reversed5[32];  // distance codes
};

static constexpr png_code_tables png_make_code_tables()
{
    png_code_tables t{};
    for (uint32_t c = 0; c < 256; c++)
        t.literal[c] = png_fixed_code(c);
    for (uint32_t len = 3; len <= 258; len++) {
        uint32_t j = 0;
        while (len > (uint32_t)deflate_length_base[j + 1] - 1)
            j++;
        png_code s = png_fixed_code(257 + j);
        t.length[len] =
            png_code{s.bits | (len - deflate_length_base[j]) << s.count, s.count + deflate_length_extra[j]};
    }
    for (uint32_t c = 0; c < 32; c++)
        t.reversed5[c] = (unsigned char)png_reverse(c, 5);
    return t;
}

static constexpr png_code_tables png_codes = png_make_code_tables();

// Distance d (1 .. 32,767) as its code and extra bits.
static inline png_code png_distance(uint32_t d)
{
    uint32_t dm = d - 1;
    uint32_t k = 31 - (uint32_t)__builtin_clz(dm | 1);
    uint32_t extra = k > 1 ? k - 1 : 0;
    uint32_t code = dm < 4 ? dm : 2 * k + ((dm >> extra) & 1);
    return png_code{png_codes.reversed5[code] | (dm & ((1u << extra) - 1)) << 5, 5 + extra};
}

// Bytes that a and b have in common from the start, at most limit (1 ..
// 258); reads up to 24 bytes past limit.
static inline uint32_t png_match_length(const unsigned char *a, const unsigned char *b, uint32_t limit)
{
    uint64_t x = png_load64(a) ^ png_load64(b);
    uint32_t n;
    if (x) {
        n = (uint32_t)__builtin_ctzll(x) >> 3;
    } else {
        n = 8;
        for (;;) {
            if (n >= limit)
                break;
            __m128i va = _mm_loadu_si128((const __m128i *)(a + n));
            __m128i vb = _mm_loadu_si128((const __m128i *)(b + n));
            unsigned m = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(va, vb)) ^ 0xffff;
            if (m) {
                n += (uint32_t)__builtin_ctz(m);
                break;
            }
            n += 16;
        }
    }
    return n < limit ? n : limit;
}

// By bucket meta byte: the age order of the entry in each slot, and all
// ones in the slots that hold an entry.
struct png_slot_tables {
    alignas(16) unsigned char rank[64][16];
    alignas(16) unsigned char live[64][16];
};

static constexpr png_slot_tables png_make_slot_tables()
{
    png_slot_tables t{};
    for (uint32_t m = 0; m < 64; m++)
        for (uint32_t j = 0; j < 16; j++) {
            t.rank[m][j] = (unsigned char)(j ^ png_start(m));
            t.live[m][j] = (j ^ png_start(m)) < png_count(m) ? 0xff : 0;
        }
    return t;
}

static constexpr png_slot_tables png_slots = png_make_slot_tables();

static inline __m128i png_ranks(uint32_t meta) { return _mm_load_si128((const __m128i *)png_slots.rank[meta]); }

// The slots of b whose position is in the window before position i, as
// byte lanes of all ones (the empty ones by chance).
static inline __m128i png_in_window(const png_bucket *b, uint32_t i)
{
    const __m128i vi = _mm_set1_epi32((int)i), vr = _mm_set1_epi32((int)png_window);
    __m128i m[4];
    for (int k = 0; k < 4; k++)
        m[k] = _mm_cmplt_epi32(_mm_sub_epi32(vi, _mm_load_si128((const __m128i *)b->pos + k)), vr);
    return _mm_packs_epi16(_mm_packs_epi32(m[0], m[1]), _mm_packs_epi32(m[2], m[3]));
}

// Minus the number of leading bytes (0 .. 8) that each entry's key has in
// common with p, slot j in byte lane j, to *len; or 0 when no key has the
// first three.  Slots without an entry, whose bytes are whatever the
// memory held, count as having none.
static inline int png_common(const png_bucket *b, uint32_t meta, const unsigned char *p, __m128i *len_out)
{
    __m128i x = _mm_loadl_epi64((const __m128i *)p);
    x = _mm_unpacklo_epi8(x, x);
    __m128i lo = _mm_unpacklo_epi16(x, x), hi = _mm_unpackhi_epi16(x, x);
    const __m128i *key = (const __m128i *)b->key;
    __m128i run = _mm_and_si128(_mm_cmpeq_epi8(_mm_load_si128(key), _mm_shuffle_epi32(lo, 0x00)),
                                _mm_load_si128((const __m128i *)png_slots.live[meta]));
    __m128i len = run;
#define PNG_STEP(k, v, sel)                                                                   \
    run = _mm_and_si128(run, _mm_cmpeq_epi8(_mm_load_si128(key + k), _mm_shuffle_epi32(v, sel))); \
    len = _mm_add_epi8(len, run)
    PNG_STEP(1, lo, 0x55);
    PNG_STEP(2, lo, 0xaa);
    if (!_mm_movemask_epi8(run))
        return 0;
    PNG_STEP(3, lo, 0xff);
    PNG_STEP(4, hi, 0x00);
    PNG_STEP(5, hi, 0x55);
    PNG_STEP(6, hi, 0xaa);
    PNG_STEP(7, hi, 0xff);
#undef PNG_STEP
    *len_out = len;
    return 1;
}

// Whether an entry of b in the window before position i has more than
// `best` bytes (3 .. limit - 1) in common with p, at most limit: stb's lazy
// check, cheaper than the search when the answer is no.
static inline int png_longer(const png_bucket *b, uint32_t meta, const unsigned char *p, uint32_t i,
                             uint32_t limit, uint32_t best)
{
    __m128i len;
    if (!png_common(b, meta, p, &len))
        return 0;
    len = _mm_sub_epi8(_mm_setzero_si128(), len);
    uint32_t over = best < 8 ? best : 7;
    unsigned lanes = (unsigned)_mm_movemask_epi8(_mm_cmpgt_epi8(len, _mm_set1_epi8((char)over)));
    if (!lanes)
        return 0;
    lanes &= (unsigned)_mm_movemask_epi8(png_in_window(b, i));
    if (best < 8)
        return lanes != 0;
    for (; lanes; lanes &= lanes - 1) {
        uint32_t pos = b->pos[__builtin_ctz(lanes)];
        if (8 + png_match_length(p - (i - pos) + 8, p + 8, limit - 8) > best)
            return 1;
    }
    return 0;
}

// stb's search at position i (string p, at most `limit` bytes, 4 .. 258):
// the longest match of 3 bytes or more among the entries of b less than
// 32,768 bytes back, the newest of the longest.  Each entry's common
// length up to 8 comes from its key bytes, all sixteen at once; only
// entries that have all eight in common are followed further.  Returns
// the length (0 for none) with its position in *at.
static inline uint32_t png_search(const png_bucket *b, uint32_t meta, const unsigned char *p, uint32_t i,
                                  uint32_t limit, uint32_t *at)
{
    __m128i len;
    if (!png_common(b, meta, p, &len))
        return 0;
    // len holds minus the common length of each entry, 0 .. 8.  As
    // length * 16 + entry, the greatest value gives both the longest
    // length and the newest entry of that length.
    len = _mm_and_si128(_mm_sub_epi8(_mm_setzero_si128(), len), png_in_window(b, i));
    if (limit < 8)
        len = _mm_min_epu8(len, _mm_set1_epi8((char)limit));
    __m128i m = _mm_or_si128(_mm_slli_epi16(len, 4), png_ranks(meta));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 8));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 4));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 2));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 1));
    uint32_t top = (uint32_t)_mm_cvtsi128_si32(m) & 0xff;
    uint32_t best = top >> 4;
    const uint32_t start = png_start(meta);
    unsigned j = (top & 15) ^ start;
    if (best < 3)
        return 0;
    if (best < 8 || limit == 8) {
        *at = b->pos[j];
        return best;
    }
    // Entries with eight bytes in common by age.
    unsigned lanes = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(len, _mm_set1_epi8(8)));
    lanes = ((lanes | lanes << 16) >> start) & 0xffff;
    j = top & 15;
    // Entries with eight bytes in common, newest first: an older one wins
    // only by a longer match.
    best = 0;
    for (;;) {
        uint32_t pos = b->pos[j ^ start];
        uint32_t d = 8 + png_match_length(p - (i - pos) + 8, p + 8, limit - 8);
        if (d > best) {
            best = d;
            *at = pos;
            if (d == limit)
                break;
        }
        lanes &= ~(1u << j);
        if (!lanes)
            break;
        j = 31 - (unsigned)__builtin_clz(lanes);
    }
    return best;
}

static inline void png_prefetch(const png_bucket *b)
{
    _mm_prefetch((const char *)b, _MM_HINT_T0);
    _mm_prefetch((const char *)b + 64, _MM_HINT_T0);
    _mm_prefetch((const char *)b + 128, _MM_HINT_T0);
}

}  // namespace quilm

#endif
