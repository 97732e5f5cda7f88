// Format detection, the output format from a path, and the decoder's
// guards.
#include "formats.h"

#include <stdint.h>
#include <string.h>

#include "codec.h"

namespace quilm {

int detect_format(const unsigned char *bytes, size_t length)
{
    if (length < 2)
        return FORMAT_UNKNOWN;
    if (bytes[0] == 0xFF)
        return bytes[1] == 0xD8 ? FORMAT_JPEG : FORMAT_UNKNOWN;
    if (length >= 8 && bytes[0] == 0x89)
        return bytes[1] == 'P' && bytes[2] == 'N' && bytes[3] == 'G'
                   ? FORMAT_PNG
                   : FORMAT_UNKNOWN;
    if (bytes[0] == 'B' && bytes[1] == 'M')
        return FORMAT_BMP;
    return FORMAT_UNKNOWN;
}

// Whether `text` spells `lower` (lower-case letters) in any letter case.
static int spells_ignoring_case(const char *text, const char *lower)
{
    for (; *text && *lower; text++, lower++) {
        unsigned char c = (unsigned char)*text;
        if (c >= 'A' && c <= 'Z')
            c = (unsigned char)(c - 'A' + 'a');
        if (c != (unsigned char)*lower)
            return 0;
    }
    return *text == *lower;
}

int format_from_path(const char *path, int default_format)
{
    static const struct {
        const char *ext;
        int format;
    } by_ext[] = {
        {"jpg", FORMAT_JPEG}, {"jpeg", FORMAT_JPEG}, {"png", FORMAT_PNG}, {"bmp", FORMAT_BMP},
    };
    const char *dot = strrchr(path, '.');
    if (!dot || !dot[1])
        return default_format;
    for (const auto &e : by_ext)
        if (spells_ignoring_case(dot + 1, e.ext))
            return e.format;
    return default_format;
}

// Whether every Huffman table the JPEG decoder would build holds at most
// 256 codes.  The decoder sums the 16 code counts without that check and
// overruns its tables with more.  The walk follows the decoder's own:
// bytes before a marker and 0xFF fill bytes are skipped, segments are
// stepped over by their lengths, a table is read on even where its segment
// length says otherwise, and scan data runs to the first 0xFF that is
// neither a stuffed 0x00 nor a restart marker.  Missing bytes read as 0,
// as they do in the decoder.
static int jpeg_tables_sound(const unsigned char *b, size_t n)
{
    auto at = [b, n](size_t i) -> unsigned { return i < n ? b[i] : 0; };
    size_t p = 2;
    // The next 0xFF at or after p, or n.
    auto next_ff = [b, n](size_t p) -> size_t {
        const void *f = p < n ? memchr(b + p, 0xFF, n - p) : nullptr;
        return f ? (size_t)((const unsigned char *)f - b) : n;
    };
    while (p < n) {
        p = next_ff(p);
        while (p < n && b[p] == 0xFF)
            p++;
        if (p >= n)
            return 1;
        unsigned m = b[p++];
        if (m == 0xD9)
            return 1;
        if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD8))
            continue;
        size_t seg = (size_t)at(p) << 8 | at(p + 1);
        if (m == 0xC4) {
            // Tables follow one another: class and slot, 16 counts, values.
            size_t q = p + 2;
            long left = (long)seg - 2;
            while (left > 0 && q < n) {
                size_t codes = 0;
                for (size_t k = 1; k <= 16; k++)
                    codes += at(q + k);
                if (codes > 256)
                    return 0;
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
    return 1;
}

// Whether every PNG chunk up to IEND lies inside the file.  The decoder
// sizes its buffer from a chunk's length before reading the chunk, so a
// few bytes claiming gigabytes would be allocated for.
static int png_chunks_inside(const unsigned char *b, size_t n)
{
    static const unsigned char iend[4] = {'I', 'E', 'N', 'D'};
    size_t p = 8;
    while (n - p >= 12) {
        size_t length = (size_t)b[p] << 24 | (size_t)b[p + 1] << 16 | (size_t)b[p + 2] << 8 | b[p + 3];
        if (length > n - p - 12)
            return 0;
        if (memcmp(b + p + 4, iend, 4) == 0)
            return 1;
        p += 12 + length;
    }
    return 0;
}

// Most pixels a complete file of each format can describe per byte: a
// JPEG codes at least one bit for every 8 x 8 block of its largest
// component (512 pixels a byte), a BMP at least one bit per pixel (8); PNG
// data is inflated in full by the decoder, so its size already bounds the
// work.
static const uint64_t max_pixels_per_byte[4] = {0, 512, 0, 8};
// Declared dimensions beyond this many times the bound, and above a floor
// that keeps small pictures out of it, are refused before any pixel is
// allocated.
static const uint64_t declared_size_slack = 2;
static const uint64_t pixels_always_allowed = 1u << 20;

const char *decode_refusal(const unsigned char *bytes, size_t length, int format)
{
    if (format == FORMAT_JPEG && !jpeg_tables_sound(bytes, length))
        return "bad Huffman table";
    if (format == FORMAT_PNG && !png_chunks_inside(bytes, length))
        return "truncated";
    int w = 0, h = 0;
    uint64_t ratio = max_pixels_per_byte[format] * declared_size_slack;
    if (ratio && stb_declared_size(bytes, length, &w, &h)) {
        uint64_t declared = (uint64_t)w * (uint64_t)h;
        if (declared > pixels_always_allowed && declared / ratio > length)
            return "too large for its data";
    }
    return nullptr;
}

}  // namespace quilm
