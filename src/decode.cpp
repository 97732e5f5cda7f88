// Decoding: the guards that keep files the decoder would mishandle away
// from it, the sources it reads from, and which decoder takes a file.
//
// Every byte comes from the input record, so the decoder reads exactly
// the file whose leading bytes were recognised: a BMP of the common kinds
// goes straight from the open file into the raster, a PNG is read from
// the open file as the decoder asks for it (its copy is never held beside
// the decoder's buffers), and a JPEG from the bytes held for its EXIF
// block.
#include "decode.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "bmp_reader.h"
#include "codec.h"
#include "error.h"
#include "formats.h"
#include "jpeg_decoder.h"
#include "png_decoder.h"

namespace quilm {

// --- the decoder's source ----------------------------------------------

// The input as the decoder reads it through its callbacks: bytes [0, end)
// of the file.  A read that finds no byte left marks `past_end`: the
// decoder itself would go on with zeros.  With `open_end` the bytes are
// only the start of the file: a skip beyond them marks `past_end` too, and
// the end shows only once the decoder has asked for more, so that up to
// that point the decoder does exactly what it does on the whole file.
// Bytes the input does not hold are read from the file a block at a time.
struct stb_input {
    const input_file *in;
    uint64_t end;
    uint64_t pos;
    int past_end;
    int open_end;
    unsigned char *buf;  // file bytes [buf_at, buf_at + buf_n)
    uint64_t buf_at;
    size_t buf_n;
};

static const size_t stb_input_block = (size_t)64 << 10;

static int stb_input_read(void *user, char *data, int size)
{
    stb_input *s = (stb_input *)user;
    const size_t n = s->end - s->pos < (uint64_t)size ? (size_t)(s->end - s->pos) : (size_t)size;
    const input_file *in = s->in;
    size_t got = 0;
    if (s->pos < in->held) {
        got = in->held - s->pos < n ? (size_t)(in->held - s->pos) : n;
        memcpy(data, in->bytes + s->pos, got);
    }
    if (got < n && (n - got >= stb_input_block || !s->buf)) {
        got += input_read(in, s->pos + got, data + got, n - got);
    } else if (got < n) {
        const uint64_t at = s->pos + got;
        if (at < s->buf_at || at >= s->buf_at + s->buf_n) {
            s->buf_at = at;
            s->buf_n = input_read(in, at, s->buf, stb_input_block);
        }
        const size_t off = (size_t)(at - s->buf_at);
        const size_t take = s->buf_n - off < n - got ? s->buf_n - off : n - got;
        memcpy(data + got, s->buf + off, take);
        got += take;
    }
    // Nothing left, or a file shorter than it was.
    if (got == 0)
        s->past_end = 1;
    s->pos += got;
    return (int)got;
}

static void stb_input_skip(void *user, int n)
{
    stb_input *s = (stb_input *)user;
    if (n < 0) {
        const uint64_t back = (uint64_t)-(int64_t)n;
        s->pos = back > s->pos ? 0 : s->pos - back;
    } else if ((uint64_t)n <= s->end - s->pos) {
        s->pos += (uint64_t)n;
    } else {
        s->pos = s->end;
        if (s->open_end)
            s->past_end = 1;
    }
}

static int stb_input_eof(void *user)
{
    stb_input *s = (stb_input *)user;
    return s->open_end ? s->past_end : s->pos >= s->end;
}

// The decoder on bytes [0, end) of the input; *past_end tells whether it
// read beyond them.
static unsigned char *stb_on_input(const input_file *in, uint64_t end, int open_end, int *w, int *h,
                                   const char **reason, int *past_end)
{
    static const stb_reader reader = {stb_input_read, stb_input_skip, stb_input_eof};
    stb_input s = {in, end, 0, 0, open_end, nullptr, 0, 0};
    if (end > in->held)
        s.buf = (unsigned char *)malloc(stb_input_block);  // without it, reads go straight to the file
    unsigned char *pixels = stb_decode(&reader, &s, w, h, reason);
    free(s.buf);
    *past_end = s.past_end;
    return pixels;
}

unsigned char *stb_decode_input(const input_file *in, int *width, int *height, const char **reason,
                                int *past_end)
{
    return stb_on_input(in, in->size, 0, width, height, reason, past_end);
}

// Whether the decoder, given the file's first `cut` bytes, asks for more:
// that is, whether on the whole file it reads on into byte `cut`.  Until
// it does it cannot tell the two apart, so where it stops short it does
// on the whole file exactly what it does here.
static int decoder_reaches(const input_file *in, uint64_t cut)
{
    int w = 0, h = 0, past_end = 0;
    const char *reason = nullptr;
    free(stb_on_input(in, cut, 1, &w, &h, &reason, &past_end));
    return past_end;
}

// --- the guards ----------------------------------------------------------

// Most pixels a complete file can describe per byte of its data, and the
// slack allowed beyond that: a JPEG codes at least one bit for every 8 x 8
// block of its largest component in its scans (512 pixels a byte), a BMP
// at least one bit per pixel (8, in its 1-bit layout).  Pictures up to a
// floor are always let through.
static const uint64_t declared_size_slack = 2;
static const uint64_t pixels_always_allowed = 1u << 20;

static int beyond_its_data(uint64_t pixels, uint64_t pixels_per_byte, uint64_t data_bytes)
{
    return pixels > pixels_always_allowed &&
           pixels / (pixels_per_byte * declared_size_slack) > data_bytes;
}

// Where the JPEG decoder would come to its two dangerous steps, found by
// a walk that follows the decoder's own: bytes before a marker and 0xFF
// fill bytes are skipped, segments are stepped over by their lengths, a
// table is read on even where its segment length says otherwise, and scan
// data runs to the first 0xFF that is neither a stuffed 0x00 nor a
// restart marker.  Missing bytes read as 0, as they do in the decoder.
// The walk sees every segment the decoder reads, and some it does not.
struct jpeg_steps {
    size_t frame_mark;   // the first byte of the first frame header's marker
    size_t frame;        // that header's length field
    size_t table;        // the class byte of the first Huffman table of over 256 codes
    uint64_t coded;      // entropy-coded bytes of all scans, restart markers not counted
};

// Absent steps are at `n`.  The decoder sums a table's 16 code counts
// without a bound and writes that many entries into tables of 257.
static jpeg_steps jpeg_walk(const unsigned char *b, size_t n)
{
    jpeg_steps s = {n, n, n, 0};
    auto at = [b, n](size_t i) -> unsigned { return i < n ? b[i] : 0; };
    // The next 0xFF at or after p, or n.
    auto next_ff = [b, n](size_t p) -> size_t {
        const void *f = p < n ? memchr(b + p, 0xFF, n - p) : nullptr;
        return f ? (size_t)((const unsigned char *)f - b) : n;
    };
    size_t p = 2;
    while (p < n) {
        const size_t mark = p = next_ff(p);
        while (p < n && b[p] == 0xFF)
            p++;
        if (p >= n)
            break;
        unsigned m = b[p++];
        if (m == 0xD9)
            break;
        if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD8))
            continue;
        if ((m == 0xC0 || m == 0xC1 || m == 0xC2) && s.frame == n) {
            s.frame_mark = mark;
            s.frame = p;
        }
        size_t seg = (size_t)at(p) << 8 | at(p + 1);
        if (m == 0xC4) {
            // Tables follow one another: class and slot, 16 counts, values.
            size_t q = p + 2;
            long left = (long)seg - 2;
            while (left > 0 && q < n) {
                size_t codes = 0;
                for (size_t k = 1; k <= 16; k++)
                    codes += at(q + k);
                if (codes > 256) {
                    s.table = q;
                    return s;
                }
                q += 17 + codes;
                left -= 17 + (long)codes;
            }
        }
        p += seg;
        if (m == 0xDA) {
            const size_t data = p < n ? p : n;
            size_t restarts = 0;
            while ((p = next_ff(p)) < n) {
                size_t c = p + 1;
                while (c < n && b[c] == 0xFF)
                    c++;
                if (c < n && b[c] == 0x00) {
                    p = c + 1;
                    continue;
                }
                if (c < n && b[c] >= 0xD0 && b[c] <= 0xD7) {
                    restarts += c + 1 - p;
                    p = c + 1;
                    continue;
                }
                break;
            }
            s.coded += (p < n ? p : n) - data - restarts;
        }
    }
    return s;
}

// Whether the decoder, reading the frame header whose length field is at
// p, accepts it and goes on to allocate its planes; with the picture's
// pixels.  The checks are the decoder's, in its order.
static int jpeg_frame_allocates(const unsigned char *b, size_t n, size_t p, uint64_t *pixels)
{
    auto at = [b, n](size_t i) -> unsigned { return i < n ? b[i] : 0; };
    const unsigned length = at(p) << 8 | at(p + 1);
    const unsigned h = at(p + 3) << 8 | at(p + 4), w = at(p + 5) << 8 | at(p + 6);
    const unsigned c = at(p + 7);
    if (length < 11 || at(p + 2) != 8 || h == 0 || w == 0 || (c != 1 && c != 3 && c != 4) ||
        length != 8 + 3 * c)
        return 0;
    unsigned hs[4], vs[4], h_max = 1, v_max = 1;
    for (unsigned k = 0; k < c; k++) {
        const unsigned q = at(p + 9 + 3 * k);
        hs[k] = q >> 4;
        vs[k] = q & 15;
        if (hs[k] < 1 || hs[k] > 4 || vs[k] < 1 || vs[k] > 4 || at(p + 10 + 3 * k) > 3)
            return 0;
        h_max = hs[k] > h_max ? hs[k] : h_max;
        v_max = vs[k] > v_max ? vs[k] : v_max;
    }
    if ((uint64_t)w * h * c > INT_MAX)
        return 0;
    for (unsigned k = 0; k < c; k++)
        if (h_max % hs[k] != 0 || v_max % vs[k] != 0)
            return 0;
    *pixels = (uint64_t)w * h;
    return 1;
}

// The decoder allocates and fills its planes as soon as it has read the
// frame header, and overruns its tables on the 16 counts of a table of
// over 256 codes; whichever of the two it comes to first decides.  The
// planes are bounded by the data of the scans alone: comments, APPn
// segments and tables buy no pixels.
static const char *jpeg_refusal(const input_file *in)
{
    const unsigned char *b = in->bytes;
    const size_t n = in->held;
    const jpeg_steps s = jpeg_walk(b, n);
    if (s.frame < n && s.frame_mark < s.table) {
        uint64_t pixels = 0;
        if (!jpeg_frame_allocates(b, n, s.frame, &pixels))
            return nullptr;  // refused at the frame header, if not before
        if (beyond_its_data(pixels, 512, s.coded))
            return decoder_reaches(in, s.frame_mark) ? "too large for its data" : nullptr;
    }
    if (s.table < n)
        return decoder_reaches(in, s.table + 1) ? "bad Huffman table" : nullptr;
    return nullptr;
}

// The filtered bytes an IHDR chunk's data declares; 0 for a header the
// decoder refuses itself.
static uint64_t png_declared(const unsigned char *ihdr)
{
    static const unsigned char channels[7] = {1, 0, 3, 1, 2, 0, 4};
    const unsigned depth = ihdr[8], type = ihdr[9];
    if (type > 6 || !channels[type] || (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16))
        return 0;
    return png_filtered_bytes(be32(ihdr), be32(ihdr + 4), channels[type] * depth, ihdr[12] != 0);
}

// The PNG decoder steps through the chunks by their lengths and makes
// room for an IDAT chunk's whole length before reading it, so a few bytes
// claiming gigabytes would be allocated for; and at the end it inflates
// into room for every filtered byte the header declares.  Other chunks
// running past the end are read past it, which the decoding itself finds.
static const char *png_refusal(const input_file *in)
{
    static const unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    const uint64_t n = in->size;
    unsigned char head[8];
    if (input_read(in, 0, head, 8) != 8 || memcmp(head, signature, 8) != 0)
        return nullptr;  // no PNG to the decoder
    constexpr uint32_t ihdr = png_chunk_type("IHDR"), plte = png_chunk_type("PLTE"), idat = png_chunk_type("IDAT"),
                       iend = png_chunk_type("IEND");
    int header_seen = 0, paletted = 0;
    uint32_t palette = 0;
    uint64_t filtered = 0, idat_bytes = 0;
    uint64_t p = 8;
    while (n - p >= 8) {
        unsigned char chunk[8 + 13];
        const size_t got = input_read(in, p, chunk, sizeof chunk);
        if (got < 8)
            break;
        const uint32_t length = be32(chunk), type = be32(chunk + 4);
        if (type == idat && p + 8 + length > n) {
            // The decoder refuses an IDAT chunk before the header, or
            // before the palette of a paletted picture.
            if (!header_seen || (paletted && palette == 0))
                return nullptr;
            return decoder_reaches(in, p) ? "truncated" : nullptr;
        }
        if (type == ihdr && !header_seen) {
            header_seen = 1;
            paletted = got > 17 && chunk[17] == 3;  // colour type
            if (got == sizeof chunk)
                filtered = png_declared(chunk + 8);
        }
        if (type == plte)
            palette = length / 3;
        if (type == idat)
            idat_bytes += length;
        if (type == iend)
            return !png_declared_within_data(filtered, idat_bytes) && decoder_reaches(in, p)
                       ? "too large for its data"
                       : nullptr;
        const uint64_t next = p + 12 + length;
        if (next > n)
            break;
        p = next;
    }
    return nullptr;
}

// The BMP decoder allocates the picture once it has read the header and
// then fills every pixel, reading zeros past the end of the file.  Before
// that it refuses the header itself, sides above 2^24, pixels not right
// after a header without palette, and pictures of 2 GiB or more.  The
// header and the file's size decide, before anything else is read.
static const char *bmp_refusal(const input_file *in)
{
    bmp_header h;
    if (!bmp_parse_header(in->bytes, in->held, &h))
        return nullptr;
    const uint32_t w = h.width, rows = bmp_rows(&h), max_side = 1u << 24;
    if (w > max_side || rows > max_side)
        return nullptr;
    int palette = 0;
    if (h.header_size == 12) {
        if (h.bpp < 24)
            palette = (h.offset - h.extra_read - 24) / 3;
    } else if (h.bpp < 16) {
        palette = (h.offset - h.extra_read - h.header_size) >> 2;
    }
    // Where the header runs past the end the decoder reads past it.
    const size_t end = bmp_header_end(&h, in->held);
    if (palette == 0 && end <= in->held && (size_t)h.offset != end)
        return nullptr;
    if ((uint64_t)w * rows * 4 > INT_MAX)
        return nullptr;
    return beyond_its_data((uint64_t)w * rows, 8, in->size) ? "too large for its data" : nullptr;
}

const char *decode_refusal(const input_file *in, int format)
{
    switch (format) {
    case FORMAT_JPEG:
        return jpeg_refusal(in);
    case FORMAT_PNG:
        return png_refusal(in);
    case FORMAT_BMP:
        return bmp_refusal(in);
    default:
        return nullptr;
    }
}

// --- decoding ------------------------------------------------------------

// Whether our own decoders take the files they can before stb_image does
// (a build option leaves every file to stb_image).
#ifdef QUILM_STB_DECODERS
static const int own_decoders = 0;
#else
static const int own_decoders = 1;
#endif

// The decoder's reason as plain text on one line: stb names an unknown
// PNG chunk by its four type bytes as they stand in the file, whatever
// they are, and each one that is not printable ASCII becomes '?'.
static const char *printable_reason(const char *reason, char *text, size_t size)
{
    size_t n = 0;
    for (; reason[n] && n + 1 < size; n++)
        text[n] = reason[n] >= 0x20 && reason[n] < 0x7F ? reason[n] : '?';
    text[n] = 0;
    return text;
}

int decode_image(input_file *in, int format, raster *out)
{
    const char *reason = nullptr;
    unsigned char *pixels = nullptr;
    int w = 0, h = 0, past_end = 0;
    // A JPEG is decoded from the bytes its guard walks.
    if (format == FORMAT_JPEG && !input_hold_all(in))
        reason = "can't read";
    else if (in->size > INT_MAX)
        reason = "too large";
    // Our PNG decoder refuses a file its chunks cannot hold, with the
    // guard's own bound, before it allocates: the guard's walk over the
    // chunks is needed only in front of stb_image.
    else if (own_decoders && format == FORMAT_PNG && png_decode(in, out))
        return 1;
    else
        reason = decode_refusal(in, format);
    if (!reason && own_decoders) {
        if (format == FORMAT_BMP && bmp_read(in, out))
            return 1;
        if (format == FORMAT_JPEG && jpeg_decode(in->bytes, in->held, out))
            return 1;
    }
    if (!reason)
        pixels = stb_on_input(in, in->size, 0, &w, &h, &reason, &past_end);
    // A decoder that read past the end worked on zeros it made up; it
    // also accepts a BMP of height 0 as a picture.
    if (past_end || (pixels && (w < 1 || h < 1))) {
        reason = past_end ? "truncated" : "no pixels";
        free(pixels);
        pixels = nullptr;
    }
    if (!pixels) {
        char text[64];
        set_err("cannot decode image: %s (%s)", in->path, printable_reason(reason, text, sizeof text));
        return 0;
    }
    out->width = w;
    out->height = h;
    out->pixels = pixels;
    return 1;
}

}  // namespace quilm
