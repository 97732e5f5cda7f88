// The PNG encoder.  What it writes is fixed by stb_image_write 1.16: each
// row gets the filter whose output has the smallest sum of magnitudes, the
// filtered rows go through stb's deflate (a hash of three bytes into 16,384
// buckets of at most 16 earlier positions, the longest match within 32,767
// bytes with ties to the newest, a one-step lazy check, fixed Huffman
// codes) or, when that comes out larger, into stored blocks, and the file
// is IHDR, one IDAT and IEND.
//
// How it gets there is its own.  Rows are filtered as the compressor needs
// them, into a buffer that holds only the window and the look-ahead, and
// the hashes of the new positions are computed with vectors as they come
// in.  A bucket is a fixed block of 16 slots used as a ring, with the first
// eight bytes of each entry's string kept in eight byte planes beside the
// positions: one pass of vector compares gives every entry's common length
// up to eight, stopping early when no entry has the first three, and one
// horizontal maximum picks the longest and newest; only entries with all
// eight in common are followed further, eight and sixteen bytes at a time.
// The lazy check only asks whether something longer exists one byte on,
// and when it does, its search is the one that byte needs.  Codes go out
// eight bytes at a time without branches.  Once the output is sure to be
// larger than stored blocks, these go straight to the sink.
#include "png_writer.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <emmintrin.h>
#include <immintrin.h>

#include "png_checks.h"
#include "png_filter.h"
#include "raster.h"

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

static inline uint32_t png_load32(const unsigned char *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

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
    const unsigned short base[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23,  27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 259};
    const unsigned char extra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    png_code_tables t{};
    for (uint32_t c = 0; c < 256; c++)
        t.literal[c] = png_fixed_code(c);
    for (uint32_t len = 3; len <= 258; len++) {
        uint32_t j = 0;
        while (len > (uint32_t)base[j + 1] - 1)
            j++;
        png_code s = png_fixed_code(257 + j);
        t.length[len] = png_code{s.bits | (len - base[j]) << s.count, s.count + extra[j]};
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

// stb's hash of the three bytes at each of 16 positions, computed ahead
// for all the positions filtered: a kernel writes the hashes of positions
// p .. p + 16k - 1 (k whole steps covering n) to out.
typedef void png_hash_kernel(const unsigned char *p, uint16_t *out, size_t n);

// The hash on every 32-bit lane of *v, for vectors of either width (in
// place: a 32-byte vector is no argument for code built without AVX).
typedef uint32_t png_lanes4 __attribute__((vector_size(16)));
typedef uint32_t png_lanes8 __attribute__((vector_size(32)));

template <typename V>
__attribute__((always_inline)) static inline void png_hash_lanes(V *v)
{
    V h = *v;
    h ^= h << 3;
    h += h >> 5;
    h ^= h << 4;
    h += h >> 17;
    h ^= h << 25;
    h += h >> 6;
    *v = h & (png_hash_size - 1);
}

static inline __m128i png_hash4(__m128i v)
{
    png_lanes4 h = (png_lanes4)v;
    png_hash_lanes(&h);
    return (__m128i)h;
}

static void png_hash_sse2(const unsigned char *p, uint16_t *out, size_t n)
{
    const __m128i low3 = _mm_set1_epi32(0xffffff);
    for (size_t k = 0; k < n; k += 16, p += 16, out += 16) {
        // Vector j holds positions j, j + 4, j + 8, j + 12.
        __m128i h[4];
        for (int j = 0; j < 4; j++)
            h[j] = png_hash4(_mm_and_si128(_mm_loadu_si128((const __m128i *)(p + j)), low3));
        __m128i t0 = _mm_unpacklo_epi32(h[0], h[1]), t1 = _mm_unpacklo_epi32(h[2], h[3]);
        __m128i t2 = _mm_unpackhi_epi32(h[0], h[1]), t3 = _mm_unpackhi_epi32(h[2], h[3]);
        _mm_storeu_si128((__m128i *)out,
                         _mm_packs_epi32(_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1)));
        _mm_storeu_si128((__m128i *)(out + 8),
                         _mm_packs_epi32(_mm_unpacklo_epi64(t2, t3), _mm_unpackhi_epi64(t2, t3)));
    }
}

__attribute__((target("avx2"))) static inline __m256i png_hash8(__m256i v)
{
    png_lanes8 h = (png_lanes8)v;
    png_hash_lanes(&h);
    return (__m256i)h;
}

__attribute__((target("avx2"))) static void png_hash_avx2(const unsigned char *p, uint16_t *out, size_t n)
{
    // Bytes k, k + 1, k + 2 of the 16 loaded into lane k of eight.
    const __m256i pick = _mm256_setr_epi8(0, 1, 2, -1, 1, 2, 3, -1, 2, 3, 4, -1, 3, 4, 5, -1, 4, 5, 6, -1, 5, 6,
                                          7, -1, 6, 7, 8, -1, 7, 8, 9, -1);
    for (size_t k = 0; k < n; k += 16, p += 16, out += 16) {
        __m256i a = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)p));
        __m256i b = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)(p + 8)));
        a = png_hash8(_mm256_shuffle_epi8(a, pick));
        b = png_hash8(_mm256_shuffle_epi8(b, pick));
        _mm256_storeu_si256((__m256i *)out, _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xd8));
    }
}

struct png_encoder {
    png_cpu cpu;
    png_rows rows;
    uint32_t total;      // filtered bytes of the picture
    uint32_t stored;     // zlib stream size up to the Adler-32 if stored
    uint32_t adler;
    // Filtered bytes [base, filled) at win[0 ..].
    unsigned char *win;
    size_t win_data;     // bytes of win that hold data; png_slack more follow
    uint32_t base, filled;
    uint16_t *hashes;    // of the positions [i, hashed) at the same places
    uint32_t hashed;
    uint32_t *heads;     // of each hash
    png_bucket *pool;    // cache-line aligned in pool_block
    void *pool_block;
    uint32_t pool_used;
    // The file as far as it is written: room for the signature, IHDR and
    // IDAT's length and type first, then the zlib stream.
    unsigned char *file;
    size_t file_size;
};

// The signature, IHDR, and IDAT's length and type.
static const size_t png_head_size = 8 + 25 + 8;

static void png_write_head(const png_encoder *e, unsigned char *p, uint32_t idat_length)
{
    static const unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    memcpy(p, signature, 8);
    png_put_be32(p + 8, 13);
    memcpy(p + 12, "IHDR", 4);
    png_put_be32(p + 16, (uint32_t)e->rows.src->width);
    png_put_be32(p + 20, (uint32_t)e->rows.src->height);
    p[24] = 8;  // bit depth
    p[25] = 6;  // RGBA
    p[26] = p[27] = p[28] = 0;
    png_put_be32(p + 29, ~png_crc_update(&e->cpu, ~0u, p + 12, 17));
    png_put_be32(p + 33, idat_length);
    memcpy(p + 37, "IDAT", 4);
}

// Filtered bytes to at least min(total, i + png_look_ahead), keeping the
// window behind i.
static void png_fill(png_encoder *e, uint32_t i)
{
    if (e->filled - e->base + png_look_ahead > e->win_data) {
        uint32_t keep = i > png_window ? i - png_window : 0;
        memmove(e->win, e->win + (keep - e->base), e->filled - keep);
        memmove(e->hashes + (i - keep), e->hashes + (i - e->base), (e->hashed - i) * sizeof e->hashes[0]);
        e->base = keep;
    }
    while (e->filled < e->total && e->filled - e->base < e->win_data) {
        unsigned char *at = e->win + (e->filled - e->base);
        size_t n = png_rows_make(&e->rows, at, e->win_data - (e->filled - e->base));
        e->adler = png_adler_update(&e->cpu, e->adler, at, n);
        e->filled += (uint32_t)n;
    }
    // Every position whose three bytes are in.
    if (e->filled >= e->hashed + 3) {
        png_hash_kernel *hash = e->cpu.avx2 ? png_hash_avx2 : png_hash_sse2;
        hash(e->win + (e->hashed - e->base), e->hashes + (e->hashed - e->base), e->filled - 2 - e->hashed);
        e->hashed = e->filled - 2;
    }
}

// stb's deflate of the filtered rows after the zlib header at
// e->file[png_head_size + 2].  Returns 1 with e->file_size at the end of
// the deflate data, 2 when it is sure to come out larger than stored
// blocks, 0 without memory.
template <bool handed_out>
static inline png_bucket *png_bucket_of(const png_encoder *e, uint32_t h, uint32_t head)
{
    return e->pool + (handed_out ? head >> 8 : 1 + h);
}

template <bool handed_out>
static int png_deflate(png_encoder *e)
{
    const png_code_tables &codes = png_codes;
    const uint32_t total = e->total;
    unsigned char *start = e->file + png_head_size + 2;
    // Past this the stream is larger than stored blocks.
    const size_t over = e->stored - 2;
    size_t cap = e->file_size;  // bytes of e->file
    unsigned char *o = start;
    unsigned char *check = e->file + cap - 64;
    if ((size_t)(check - start) > over)
        check = start + over;
    uint64_t acc = 3;  // BFINAL, fixed codes
    uint32_t nacc = 3;
    // Bits go out eight bytes at a time, of which the whole bytes count.
#define PNG_PUT(b, n)                         \
    do {                                      \
        acc |= (uint64_t)(b) << nacc;         \
        nacc += (n);                          \
        png_store64(o, acc);                  \
        o += nacc >> 3;                       \
        acc >>= nacc & 56;                    \
        nacc &= 7;                            \
    } while (0)

    uint32_t i = 0;
    // The search at i, when the lazy check has made it already.
    int have_next = 0;
    uint32_t next_len = 0, next_pos = 0;
    png_fill(e, 0);
    // Below run_end neither the output nor the filtered bytes need a look:
    // each step moves i on by one byte or more and writes at most 8 bytes.
    uint32_t run_end = 0;
    unsigned char *win = e->win;
    uint32_t base = e->base;
    while (i + 3 < total) {
        if (i >= run_end) {
            if (o >= check) {
                // The end-of-block code is still to come: the stream will
                // be longer than what is out now.
                if ((size_t)(o - start) >= over)
                    return 2;
                size_t used = (size_t)(o - e->file);
                size_t want = cap * 2;
                size_t most = png_head_size + 2 + over + 128;
                if (want > most)
                    want = most;
                unsigned char *f = (unsigned char *)realloc(e->file, want);
                if (!f)
                    return 0;
                e->file = f;
                cap = want;
                o = f + used;
                start = f + png_head_size + 2;
                check = f + cap - 64;
                if ((size_t)(check - start) > over)
                    check = start + over;
            }
            if (e->filled - i < png_look_ahead && e->filled < total)
                png_fill(e, i);
            win = e->win;
            base = e->base;
            size_t room = (size_t)(check - o) / 8;
            run_end = e->filled < total ? e->filled - png_look_ahead + 1 : total;
            if (room < run_end - i)
                run_end = i + (uint32_t)room;
        }
        const unsigned char *p = win + (i - base);
        const uint16_t *hashes = e->hashes + (i - base);
        const uint32_t h = hashes[0], h1 = hashes[1];
        uint32_t head = e->heads[h];
        png_bucket *bk = png_bucket_of<handed_out>(e, h, head);
        uint32_t meta = head & 0xff;
        // The next byte's bucket is wanted next in any case.
        png_prefetch(png_bucket_of<handed_out>(e, h1, e->heads[h1]));
        const uint32_t limit = total - i < png_max_match ? total - i : png_max_match;
        uint32_t best = have_next ? next_len : png_search(bk, meta, p, i, limit, &next_pos);
        uint32_t best_pos = next_pos;
        have_next = 0;
        if (handed_out && !(head >> 8)) {
            head = e->pool_used++ << 8;
            bk = e->pool + (head >> 8);
        }
        // A full bucket drops its older half.
        uint32_t full = png_count(meta) == png_bucket_entries ? png_quality : 0;
        meta = (meta ^ full << 2) - full;
        const uint32_t slot = png_count(meta) ^ png_start(meta);
        for (int k = 0; k < 8; k++)
            bk->key[k][slot] = p[k];
        bk->pos[slot] = i;
        e->heads[h] = (head & ~0xffu) | (meta + 1);

        if (best) {
            // A longer match one byte on makes this byte a literal; that
            // search is the one the next byte would make.
            const uint32_t limit1 = total - i - 1 < png_max_match ? total - i - 1 : png_max_match;
            const uint32_t after = hashes[best];
            png_prefetch(png_bucket_of<handed_out>(e, after, e->heads[after]));
            const uint32_t head1 = e->heads[h1];
            const png_bucket *b1 = png_bucket_of<handed_out>(e, h1, head1);
            if (limit1 > best && png_longer(b1, head1 & 0xff, p + 1, i + 1, limit1, best)) {
                next_len = png_search(b1, head1 & 0xff, p + 1, i + 1, limit1, &next_pos);
                have_next = 1;
            }
            if (!have_next) {
                png_code lc = codes.length[best];
                png_code dc = png_distance(i - best_pos);
                PNG_PUT(lc.bits | dc.bits << lc.count, lc.count + dc.count);
                i += best;
                continue;
            }
        }
        png_code c = codes.literal[*p];
        PNG_PUT(c.bits, c.count);
        i++;
    }
    if (e->filled < total)
        png_fill(e, i);
    for (; i < total; i++) {
        png_code c = codes.literal[e->win[i - e->base]];
        PNG_PUT(c.bits, c.count);
    }
    PNG_PUT(0, 7);  // end of block
#undef PNG_PUT
    if (nacc)
        *o++ = (unsigned char)acc;
    e->file_size = (size_t)(o - e->file);
    return (size_t)(o - start) + 2 > e->stored ? 2 : 1;
}

// The rows as stored blocks of at most 32,767 bytes, straight to the sink.
static void png_write_stored(png_encoder *e, const byte_sink *out)
{
    uint32_t total = e->total;
    uint32_t blocks = (total + png_stored_block - 1) / png_stored_block;
    uint32_t zlen = e->stored + 4;
    unsigned char head[png_head_size + 2];
    png_write_head(e, head, zlen);
    head[png_head_size] = 0x78;
    head[png_head_size + 1] = 0x5e;
    uint32_t crc = png_crc_update(&e->cpu, ~0u, head + png_head_size - 4, 6);
    out->write(out->context, head, sizeof head);
    png_rows_restart(&e->rows);
    uint32_t adler = 1;
    unsigned char *buf = e->win;  // room for a block, its header and slack
    for (uint32_t b = 0, done = 0; b < blocks; b++) {
        uint32_t len = total - done < png_stored_block ? total - done : png_stored_block;
        buf[0] = done + len == total;
        buf[1] = (unsigned char)len;
        buf[2] = (unsigned char)(len >> 8);
        buf[3] = (unsigned char)~len;
        buf[4] = (unsigned char)(~len >> 8);
        for (size_t got = 0; got < len;)
            got += png_rows_make(&e->rows, buf + 5 + got, len - got);
        adler = png_adler_update(&e->cpu, adler, buf + 5, len);
        crc = png_crc_update(&e->cpu, crc, buf, len + 5);
        out->write(out->context, buf, len + 5);
        done += len;
    }
    unsigned char tail[4 + 4 + 12];
    png_put_be32(tail, adler);
    crc = png_crc_update(&e->cpu, crc, tail, 4);
    png_put_be32(tail + 4, ~crc);
    static const unsigned char iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
    memcpy(tail + 8, iend, 12);
    out->write(out->context, tail, sizeof tail);
}

// The buckets' block, not cleared: the slots without an entry are never
// looked at.  A large one is asked to be backed by huge pages, for few
// page faults and TLB misses across it.
static void *png_pool_block(size_t n)
{
    return n < ((size_t)1 << 20) ? malloc(n) : huge_block(n);
}

static void png_release(png_encoder *e)
{
    free(e->rows.block);
    free(e->win);
    free(e->hashes);
    free(e->heads);
    free(e->pool_block);
    free(e->file);
}

int png_write(const row_source *src, const byte_sink *out) { return png_write_using(src, out, PNG_USE_ALL); }

int png_write_using(const row_source *src, const byte_sink *out, unsigned allowed)
{
    uint64_t total = ((uint64_t)src->width * 4 + 1) * (uint64_t)src->height;
    if (src->width < 1 || src->height < 1 || total > INT_MAX)
        return 0;
    png_encoder e;
    memset(&e, 0, sizeof e);
    e.cpu = png_cpu_features(allowed);
    e.total = (uint32_t)total;
    e.stored = (uint32_t)(total + 2 + (total + png_stored_block - 1) / png_stored_block * 5);
    e.adler = 1;
    e.win_data = png_window + png_look_ahead + png_piece;
    if (e.win_data > total + png_look_ahead)
        e.win_data = total + png_look_ahead;
    e.file_size = png_head_size + 2 + ((size_t)1 << 20);
    if (e.file_size > png_head_size + 2 + (size_t)e.stored + 128)
        e.file_size = png_head_size + 2 + (size_t)e.stored + 128;
    // Each position searched takes a bucket at most.
    const bool handed_out = total < png_hand_out_below;
    size_t pool_size = 1 + (handed_out && total < png_hash_size ? total : png_hash_size);
    if (!png_rows_open(&e.rows, src) || !(e.win = (unsigned char *)calloc(1, e.win_data + png_slack)) ||
        !(e.hashes = (uint16_t *)calloc(e.win_data + png_slack, sizeof(uint16_t))) ||
        !(e.heads = (uint32_t *)calloc(png_hash_size, sizeof(uint32_t))) ||
        !(e.pool_block = png_pool_block(pool_size * sizeof(png_bucket) + 64)) ||
        !(e.file = (unsigned char *)malloc(e.file_size))) {
        png_release(&e);
        return 0;
    }
    e.pool = (png_bucket *)(((uintptr_t)e.pool_block + 63) & ~(uintptr_t)63);
    e.pool_used = 1;

    int r = handed_out ? png_deflate<true>(&e) : png_deflate<false>(&e);
    if (r == 0) {
        png_release(&e);
        return 0;
    }
    if (r == 2) {
        free(e.file);
        e.file = nullptr;
        free(e.pool_block);
        e.pool_block = nullptr;
        png_write_stored(&e, out);
        png_release(&e);
        return 1;
    }
    // The rest of the rows are filtered by now: the Adler-32 is complete.
    unsigned char *f = e.file;
    size_t at = e.file_size;
    png_put_be32(f + at, e.adler);
    at += 4;
    uint32_t zlen = (uint32_t)(at - png_head_size);
    f[png_head_size] = 0x78;  // deflate, 32K window
    f[png_head_size + 1] = 0x5e;
    png_write_head(&e, f, zlen);
    png_put_be32(f + at, ~png_crc_update(&e.cpu, ~0u, f + png_head_size - 4, zlen + 4));
    at += 4;
    static const unsigned char iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
    memcpy(f + at, iend, 12);
    at += 12;
    out->write(out->context, f, at);
    png_release(&e);
    return 1;
}

}  // namespace quilm
