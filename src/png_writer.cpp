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
// eight bytes at a time without branches.
//
// The output goes to the sink a buffer of about a megabyte at a time, the
// IDAT chunk's length a placeholder until the end, when the sink patches
// it in; its CRC is taken as the pieces go.  Once the stream is sure to
// be larger than stored blocks, these are written over it from the start
// of the file: they are longer than anything handed out before, so
// nothing is left behind them.  A sink that cannot patch gets the file in
// one piece at the end, the whole stream held until then.
#include "png_writer.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <emmintrin.h>
#include <immintrin.h>

#include "kernels.h"
#include "png_checks.h"
#include "png_filter.h"
#include "png_match.h"
#include "raster.h"

namespace quilm {

struct png_encoder {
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
    // The file from byte `sent` on, as far as it is made: while nothing is
    // sent, the signature, IHDR, and IDAT's length and type first, then
    // the zlib stream.
    unsigned char *file;
    size_t file_size;
    const byte_sink *out;
    size_t sent;         // bytes handed to the sink
    uint32_t crc;        // of IDAT's type and data, as far as sent
    size_t at;           // where png_emit writes next
};

// Bytes of the output buffer handed to a sink that can patch.
static const size_t png_out_buffer = (size_t)1 << 20;

// The signature, IHDR, and IDAT's length and type.
static const size_t png_head_size = 8 + 25 + 8;
// The IEND chunk, its CRC included.
static const unsigned char png_iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};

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
    png_put_be32(p + 29, ~png_crc_update(~0u, p + 12, 17));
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
        e->adler = png_adler_update(e->adler, at, n);
        e->filled += (uint32_t)n;
    }
    // Every position whose three bytes are in.
    if (e->filled >= e->hashed + 3) {
        kernels().png_hash(e->win + (e->hashed - e->base), e->hashes + (e->hashed - e->base), e->filled - 2 - e->hashed);
        e->hashed = e->filled - 2;
    }
}

// The first n bytes of e->file to the sink, after those sent before.
static void png_send(png_encoder *e, size_t n)
{
    const size_t skip = e->sent ? 0 : png_head_size - 4;  // up to IDAT's type
    e->crc = png_crc_update(e->crc, e->file + skip, n - skip);
    e->out->write(e->out->context, e->file, n);
    e->sent += n;
}

// The file's bytes from e->at on: over those the sink has already, then
// after them.
static void png_emit(png_encoder *e, const unsigned char *p, size_t n)
{
    if (e->at < e->sent) {
        const size_t k = e->sent - e->at < n ? e->sent - e->at : n;
        e->out->patch(e->out->context, e->at, p, k);
        e->at += k;
        p += k;
        n -= k;
    }
    if (n) {
        e->out->write(e->out->context, p, n);
        e->at += n;
        e->sent = e->at;
    }
}

// Bytes of deflate data made, up to o in e->file: those sent, and those
// here after the zlib header while nothing is sent.
static inline size_t png_deflated(const png_encoder *e, const unsigned char *o)
{
    return e->sent + (size_t)(o - e->file) - (png_head_size + 2);
}

// Where the output next needs a look: 64 bytes before the end of the cap
// bytes of e->file, or where the deflate data reaches `over` if sooner.
static inline unsigned char *png_check_at(const png_encoder *e, size_t cap, size_t over)
{
    unsigned char *check = e->file + cap - 64;
    const size_t made = png_deflated(e, check);
    return made > over ? check - (made - over) : check;
}

template <bool handed_out>
static inline png_bucket *png_bucket_of(const png_encoder *e, uint32_t h, uint32_t head)
{
    return e->pool + (handed_out ? head >> 8 : 1 + h);
}

// stb's deflate of the filtered rows after the zlib header at
// e->file[png_head_size + 2].  Returns 1 with e->file_size at the end of
// the deflate data in e->file, 2 when it is sure to come out larger than
// stored blocks, 0 without memory.  Streaming, the buffer goes to the
// sink each time it is full, and the data goes on at its start.
template <bool handed_out>
static int png_deflate(png_encoder *e, bool streaming)
{
    const png_code_tables &codes = png_codes;
    const uint32_t total = e->total;
    // Past this the stream is larger than stored blocks.
    const size_t over = e->stored - 2;
    size_t cap = e->file_size;  // bytes of e->file
    unsigned char *o = e->file + png_head_size + 2;
    unsigned char *check = png_check_at(e, cap, over);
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
                if (png_deflated(e, o) >= over)
                    return 2;
                if (streaming) {
                    png_send(e, (size_t)(o - e->file));
                    o = e->file;
                } else {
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
                }
                check = png_check_at(e, cap, over);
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
    return png_deflated(e, o) + 2 > e->stored ? 2 : 1;
}

// The file with the rows as stored blocks of at most 32,767 bytes, from
// its first byte, over whatever was sent before.
static void png_write_stored(png_encoder *e)
{
    uint32_t total = e->total;
    uint32_t blocks = (total + png_stored_block - 1) / png_stored_block;
    uint32_t zlen = e->stored + 4;
    unsigned char head[png_head_size + 2];
    png_write_head(e, head, zlen);
    head[png_head_size] = 0x78;
    head[png_head_size + 1] = 0x5e;
    uint32_t crc = png_crc_update(~0u, head + png_head_size - 4, 6);
    e->at = 0;
    png_emit(e, head, sizeof head);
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
        adler = png_adler_update(adler, buf + 5, len);
        crc = png_crc_update(crc, buf, len + 5);
        png_emit(e, buf, len + 5);
        done += len;
    }
    unsigned char tail[4 + 4 + 12];
    png_put_be32(tail, adler);
    crc = png_crc_update(crc, tail, 4);
    png_put_be32(tail + 4, ~crc);
    memcpy(tail + 8, png_iend, 12);
    png_emit(e, tail, sizeof tail);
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

int png_write(const row_source *src, const byte_sink *out)
{
    uint64_t total = ((uint64_t)src->width * 4 + 1) * (uint64_t)src->height;
    if (src->width < 1 || src->height < 1 || total > INT_MAX)
        return 0;
    png_encoder e;
    memset(&e, 0, sizeof e);
    e.total = (uint32_t)total;
    e.stored = (uint32_t)(total + 2 + (total + png_stored_block - 1) / png_stored_block * 5);
    e.adler = 1;
    e.win_data = png_window + png_look_ahead + png_piece;
    if (e.win_data > total + png_look_ahead)
        e.win_data = total + png_look_ahead;
    e.file_size = png_head_size + 2 + png_out_buffer;
    if (e.file_size > png_head_size + 2 + (size_t)e.stored + 128)
        e.file_size = png_head_size + 2 + (size_t)e.stored + 128;
    // Each position searched takes a bucket at most.
    const bool handed_out = total < png_hand_out_below;
    size_t pool_size = 1 + (handed_out && total < png_hash_size ? total : png_hash_size);
    if (!png_rows_open(&e.rows, src) || !(e.win = (unsigned char *)calloc(1, e.win_data + png_slack)) ||
        !(e.hashes = (uint16_t *)calloc(e.win_data + png_slack, sizeof(uint16_t))) ||
        !(e.heads = (uint32_t *)calloc(png_hash_size, sizeof(uint32_t))) ||
        !(e.pool_block = heap_block(pool_size * sizeof(png_bucket) + 64)) ||
        !(e.file = (unsigned char *)malloc(e.file_size))) {
        png_release(&e);
        return 0;
    }
    e.pool = (png_bucket *)(((uintptr_t)e.pool_block + 63) & ~(uintptr_t)63);
    e.pool_used = 1;
    e.out = out;
    e.crc = ~0u;
    png_write_head(&e, e.file, 0);  // the length once known
    e.file[png_head_size] = 0x78;   // deflate, 32K window
    e.file[png_head_size + 1] = 0x5e;

    const bool streaming = out->patch != nullptr;
    int r = handed_out ? png_deflate<true>(&e, streaming) : png_deflate<false>(&e, streaming);
    if (r == 0) {
        png_release(&e);
        return 0;
    }
    if (r == 2) {
        free(e.file);
        e.file = nullptr;
        free(e.pool_block);
        e.pool_block = nullptr;
        png_write_stored(&e);
        png_release(&e);
        return 1;
    }
    // The rest of the rows are filtered by now: the Adler-32 is complete.
    unsigned char *f = e.file;
    size_t at = e.file_size;
    png_put_be32(f + at, e.adler);
    at += 4;
    // The zlib stream: what was sent of it and what is here.
    const uint32_t zlen = (uint32_t)(e.sent + at - png_head_size);
    if (!e.sent)
        png_put_be32(f + png_head_size - 8, zlen);
    const size_t from = e.sent ? 0 : png_head_size - 4;  // IDAT's type on
    png_put_be32(f + at, ~png_crc_update(e.crc, f + from, at - from));
    at += 4;
    memcpy(f + at, png_iend, 12);
    at += 12;
    out->write(out->context, f, at);
    if (e.sent) {
        unsigned char length[4];
        png_put_be32(length, zlen);
        out->patch(out->context, png_head_size - 8, length, 4);
    }
    png_release(&e);
    return 1;
}

}  // namespace quilm
