// The decoder's guards: the checks that keep files the decoder would
// mishandle away from it.
#include "guards.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "bmp_reader.h"
#include "codec.h"
#include "formats.h"

namespace quilm {

static int byte_read(void *user, char *data, int size)
{
    byte_source *src = (byte_source *)user;
    size_t n = src->length - src->pos;
    if (n > (size_t)size)
        n = (size_t)size;
    if (n == 0)
        src->past_end = 1;
    memcpy(data, src->data + src->pos, n);
    src->pos += n;
    return (int)n;
}

static void byte_skip(void *user, int n)
{
    byte_source *src = (byte_source *)user;
    size_t left = src->length - src->pos;
    if (n < 0) {
        src->pos = (size_t)-(long)n > src->pos ? 0 : src->pos - (size_t)-(long)n;
    } else if ((size_t)n <= left) {
        src->pos += (size_t)n;
    } else {
        src->pos = src->length;
        if (src->open_end)
            src->past_end = 1;
    }
}

static int byte_eof(void *user)
{
    byte_source *src = (byte_source *)user;
    return src->open_end ? src->past_end : src->pos >= src->length;
}

unsigned char *decode_bytes(byte_source *src, int *width, int *height, const char **reason)
{
    static const stb_reader reader = {byte_read, byte_skip, byte_eof};
    return stb_decode(&reader, src, width, height, reason);
}

// Whether the decoder, given the file's first `cut` bytes, asks for more:
// that is, whether on the whole file it reads on into byte `cut`.  Until
// it does it cannot tell the two apart, so where it stops short it does
// on the whole file exactly what it does here.
static int decoder_reaches(const unsigned char *bytes, size_t cut)
{
    byte_source src = {bytes, cut, 0, 0, 1};
    int w = 0, h = 0;
    const char *reason = nullptr;
    free(decode_bytes(&src, &w, &h, &reason));
    return src.past_end;
}

// Most pixels a complete file can describe per byte, and the slack
// allowed beyond that: a JPEG codes at least one bit for every 8 x 8
// block of its largest component (512 pixels a byte), a BMP at least one
// bit per pixel (8, in its 1-bit layout).  Pictures up to a floor are
// always let through.
static const uint64_t declared_size_slack = 2;
static const uint64_t pixels_always_allowed = 1u << 20;

static int beyond_its_data(uint64_t pixels, uint64_t pixels_per_byte, size_t length)
{
    return pixels > pixels_always_allowed && pixels / (pixels_per_byte * declared_size_slack) > length;
}

// Where the JPEG decoder would come to its two dangerous steps, found by
// a walk that follows the decoder's own: bytes before a marker and 0xFF
// fill bytes are skipped, segments are stepped over by their lengths, a
// table is read on even where its segment length says otherwise, and scan
// data runs to the first 0xFF that is neither a stuffed 0x00 nor a
// restart marker.  Missing bytes read as 0, as they do in the decoder.
// The walk sees every segment the decoder reads, and some it does not.
struct jpeg_steps {
    size_t frame_mark;  // the first byte of the first frame header's marker
    size_t frame;       // that header's length field
    size_t table;       // the class byte of the first Huffman table of over 256 codes
};

// Absent steps are at `n`.  The decoder sums a table's 16 code counts
// without a bound and writes that many entries into tables of 257.
static jpeg_steps jpeg_walk(const unsigned char *b, size_t n)
{
    jpeg_steps s = {n, n, n};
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
            while ((p = next_ff(p)) < n) {
                size_t c = p + 1;
                while (c < n && b[c] == 0xFF)
                    c++;
                if (c < n && (b[c] == 0x00 || (b[c] >= 0xD0 && b[c] <= 0xD7))) {
                    p = c + 1;
                    continue;
                }
                break;
            }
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
// over 256 codes; whichever of the two it comes to first decides.
static const char *jpeg_refusal(const unsigned char *b, size_t n)
{
    const jpeg_steps s = jpeg_walk(b, n);
    if (s.frame < n && s.frame_mark < s.table) {
        uint64_t pixels = 0;
        if (!jpeg_frame_allocates(b, n, s.frame, &pixels))
            return nullptr;  // refused at the frame header, if not before
        if (beyond_its_data(pixels, 512, n))
            return decoder_reaches(b, s.frame_mark) ? "too large for its data" : nullptr;
    }
    if (s.table < n)
        return decoder_reaches(b, s.table + 1) ? "bad Huffman table" : nullptr;
    return nullptr;
}

static uint32_t be32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// The PNG decoder steps through the chunks by their lengths and makes
// room for an IDAT chunk's whole length before reading it, so a few bytes
// claiming gigabytes would be allocated for.  Other chunks running past
// the end are read past it, which the decoding itself finds.
static const char *png_refusal(const unsigned char *b, size_t n)
{
    static const unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    if (n < 8 || memcmp(b, signature, 8) != 0)
        return nullptr;  // no PNG to the decoder
    const uint32_t ihdr = be32((const unsigned char *)"IHDR"), plte = be32((const unsigned char *)"PLTE"),
                   idat = be32((const unsigned char *)"IDAT"), iend = be32((const unsigned char *)"IEND");
    int header_seen = 0, paletted = 0;
    uint32_t palette = 0;
    size_t p = 8;
    while (n - p >= 8) {
        const uint32_t length = be32(b + p), type = be32(b + p + 4);
        if (type == idat && (uint64_t)p + 8 + length > n) {
            // The decoder refuses an IDAT chunk before the header, or
            // before the palette of a paletted picture.
            if (!header_seen || (paletted && palette == 0))
                return nullptr;
            return decoder_reaches(b, p) ? "truncated" : nullptr;
        }
        if (type == ihdr && !header_seen) {
            header_seen = 1;
            paletted = p + 17 < n && b[p + 17] == 3;  // colour type
        }
        if (type == plte)
            palette = length / 3;
        const uint64_t next = (uint64_t)p + 12 + length;
        if (type == iend || next > n)
            break;
        p = (size_t)next;
    }
    return nullptr;
}

// The BMP decoder allocates the picture once it has read the header and
// then fills every pixel, reading zeros past the end of the file.  Before
// that it refuses the header itself, sides above 2^24, pixels not right
// after a header without palette, and pictures of 2 GiB or more.
static const char *bmp_refusal(const unsigned char *b, size_t n)
{
    bmp_header h;
    if (!bmp_parse_header(b, n, &h))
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
    const size_t end = bmp_header_end(&h, n);
    if (palette == 0 && end <= n && (size_t)h.offset != end)
        return nullptr;
    if ((uint64_t)w * rows * 4 > INT_MAX)
        return nullptr;
    return beyond_its_data((uint64_t)w * rows, 8, n) ? "too large for its data" : nullptr;
}

const char *decode_refusal(const unsigned char *bytes, size_t length, int format)
{
    switch (format) {
    case FORMAT_JPEG:
        return jpeg_refusal(bytes, length);
    case FORMAT_PNG:
        return png_refusal(bytes, length);
    case FORMAT_BMP:
        return bmp_refusal(bytes, length);
    default:
        return nullptr;
    }
}

}  // namespace quilm
