/*
 * Builds PNG and zlib byte strings in memory, correct or with a chosen defect. Rows filtered by
 * png_filter_rows can be wrapped by zlib_stored, fixed_deflate or python_deflate, and the stream
 * can then serve as chunk data for png_assemble to frame. png_passes and png_row_bytes define the
 * row layout that both row functions follow. A fixed_deflate keeps its bit position between calls,
 * so its order matters: construct, add symbols and matches, then finish once.
 */
#include "png_files.h"

#include <stdio.h>
#include <stdlib.h>

#include <stdexcept>

namespace fx {

static void put_be(bytes &b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back((unsigned char)(v >> s));
}

uint32_t png_crc(const unsigned char *p, size_t n)
{
    // Starting from all ones and complementing at the end is PNG's CRC convention; zero bytes of
    // input give 0.
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++)
            c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
}

uint32_t adler32(const bytes &data)
{
    uint32_t a = 1, b = 0;
    for (unsigned char c : data) {
        // Reducing both sums at every byte keeps them below 65,521, so they fit the two 16-bit
        // halves of the result. The single byte 1 gives a = 2, b = 2, so 0x00020002; empty data
        // gives 1.
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    return b << 16 | a;
}

bytes png_assemble(const std::vector<png_chunk> &chunks)
{
    bytes b = {137, 80, 78, 71, 13, 10, 26, 10};
    for (const png_chunk &c : chunks) {
        put_be(b, (uint32_t)c.data.size());
        // An index, not a pointer, because the inserts below may reallocate b. It lies past the
        // length field, which the CRC does not cover; type and data are covered.
        const size_t at = b.size();
        b.insert(b.end(), c.type.begin(), c.type.end());
        b.insert(b.end(), c.data.begin(), c.data.end());
        const uint32_t crc = png_crc(b.data() + at, b.size() - at);
        put_be(b, c.good_crc ? crc : ~crc);
    }
    return b;
}

png_chunk ihdr(const png_header &h)
{
    png_chunk c{"IHDR", {}};
    put_be(c.data, h.width);
    put_be(c.data, h.height);
    c.data.push_back((unsigned char)h.depth);
    c.data.push_back((unsigned char)h.color);
    // Compression and filter method, for both of which PNG defines only 0.
    c.data.push_back(0);
    c.data.push_back(0);
    c.data.push_back((unsigned char)h.interlace);
    return c;
}

int png_channels(int color)
{
    switch (color) {
    case 2:
        return 3;
    case 4:
        return 2;
    case 6:
        return 4;
    default:
        return 1;
    }
}

std::vector<png_pass> png_passes(const png_header &h)
{
    if (!h.interlace)
        return {{h.width, h.height}};
    static const int x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
    static const int dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
    std::vector<png_pass> passes;
    for (int p = 0; p < 7; p++) {
        // Counts the columns x0, x0 + dx, ... below the width, rounding up. For the second pass a
        // width of 5 gives (5 - 4 + 7) / 8 = 1, and a width of 4 gives 0. The comparison comes
        // first because the unsigned subtraction would wrap. A pass with no columns or no rows is
        // dropped, as it has no filter bytes either.
        const uint32_t w = h.width > (uint32_t)x0[p] ? (h.width - x0[p] + dx[p] - 1) / dx[p] : 0;
        const uint32_t r = h.height > (uint32_t)y0[p] ? (h.height - y0[p] + dy[p] - 1) / dy[p] : 0;
        if (w && r)
            passes.push_back({w, r});
    }
    return passes;
}

size_t png_row_bytes(const png_header &h, uint32_t width)
{
    // Rounds up to whole bytes: 3 grey samples of 4 bits are 12 bits, so 2 bytes.
    return ((size_t)width * png_channels(h.color) * h.depth + 7) / 8;
}

static int paeth(int a, int b, int c)
{
    const int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
    // Ties go to a, then b, then c, as PNG requires; another order would predict differently from
    // a decoder.
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

bytes png_filter_rows(const png_header &h, const bytes &raw, int (*filter)(int row))
{
    // Filters look back a whole pixel, but at least one byte: 1 for packed samples, 8 for RGBA of
    // 16 bits.
    const size_t bpp = h.depth < 8 ? 1 : (size_t)png_channels(h.color) * h.depth / 8;
    bytes out;
    size_t at = 0;
    int row = 0;
    for (const png_pass &p : png_passes(h)) {
        const size_t n = png_row_bytes(h, p.width);
        // Each pass starts with a zero row above it, while row keeps counting across passes.
        bytes prior(n, 0);
        for (uint32_t y = 0; y < p.height; y++, row++) {
            const unsigned char *cur = raw.data() + at;
            const int f = filter(row);
            out.push_back((unsigned char)f);
            for (size_t k = 0; k < n; k++) {
                const int a = k >= bpp ? cur[k - bpp] : 0, b = prior[k], c = k >= bpp ? prior[k - bpp] : 0;
                // Predictions use unfiltered bytes, and the difference wraps modulo 256: 5 - 10 is
                // stored as 251. A filter number outside 0..4 is written as it is, with the bytes
                // left unchanged.
                const int pred = f == 1 ? a : f == 2 ? b : f == 3 ? (a + b) / 2 : f == 4 ? paeth(a, b, c) : 0;
                out.push_back((unsigned char)(cur[k] - pred));
            }
            prior.assign(cur, cur + n);
            at += n;
        }
    }
    return out;
}

bytes png_filtered_rows(const png_header &h, uint32_t seed, int (*filter)(int row), unsigned palette_size)
{
    size_t total = 0;
    for (const png_pass &p : png_passes(h))
        total += png_row_bytes(h, p.width) * p.height;
    bytes raw(total);
    uint32_t s = seed * 2654435761u + 1;
    for (unsigned char &b : raw) {
        s = s * 1664525u + 1013904223u;
        b = (unsigned char)(s >> 24);
        if (palette_size) {
            // Every sample an index below the palette's size.
            const int per = 8 / (h.depth < 8 ? h.depth : 8);
            unsigned v = 0;
            for (int k = 0; k < per; k++) {
                s = s * 1664525u + 1013904223u;
                // Packs the first sample into the highest bits. Indices must fit the depth, or
                // they spill into their neighbours: at depth 2, palette_size may be at most 4.
                v = v << (h.depth < 8 ? h.depth : 8) | (s >> 16) % palette_size;
            }
            b = (unsigned char)v;
        }
    }
    return png_filter_rows(h, raw, filter);
}

bytes zlib_stored(const bytes &data, size_t block, adler_kind adler)
{
    bytes z = {0x78, 0x01};
    size_t at = 0;
    // Runs once even for empty data, since a stream needs a final block: 01 00 00 FF FF. The block
    // size must be 1 to 65,535: zero would never advance, and the length field has 16 bits.
    do {
        const size_t n = data.size() - at < block ? data.size() - at : block;
        z.push_back(at + n == data.size() ? 1 : 0);
        z.push_back((unsigned char)n);
        z.push_back((unsigned char)(n >> 8));
        z.push_back((unsigned char)~n);
        z.push_back((unsigned char)(~n >> 8));
        z.insert(z.end(), data.begin() + at, data.begin() + at + n);
        at += n;
    } while (at < data.size());
    if (adler != ADLER_NONE)
        put_be(z, adler == ADLER_RIGHT ? adler32(data) : adler32(data) ^ 0x01010101u);
    return z;
}

fixed_deflate::fixed_deflate()
{
    bits(1, 1);  // final
    bits(1, 2);  // fixed codes
}

void fixed_deflate::bits(uint32_t v, int count)
{
    // Fewer than 8 bits wait in acc between calls. v must have no bits set above count, or they
    // would mix with the next value. The constructor's two calls leave acc = 3 and n = 3.
    acc |= (uint64_t)v << n;
    n += count;
    while (n >= 8) {
        out.push_back((unsigned char)acc);
        acc >>= 8;
        n -= 8;
    }
}

// A Huffman code goes most significant bit first.
static void code(fixed_deflate &d, uint32_t c, int len)
{
    for (int i = len - 1; i >= 0; i--)
        d.bits(c >> i & 1, 1);
}

void fixed_deflate::symbol(unsigned s)
{
    if (s < 144)
        code(*this, 0x30 + s, 8);
    else if (s < 256)
        code(*this, 0x190 + s - 144, 9);
    else if (s < 280)
        code(*this, s - 256, 7);
    else
        code(*this, 0xC0 + s - 280, 8);
}

void fixed_deflate::distance_symbol(unsigned d)
{
    code(*this, d, 5);
}

void fixed_deflate::match(unsigned length, unsigned dist)
{
    static const unsigned lbase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const int lextra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static const unsigned dbase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,
                                       33,   49,   65,   97,   129,  193,   257,   385,   513,   769,
                                       1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    static const int dextra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                   6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    // Takes the last base not above the length and sends the rest as extra bits: 14 gives base 13,
    // symbol 266 and one extra bit of 1. The search has no lower stop, so length must be at least
    // 3 and dist at least 1.
    int l = 28;
    while (lbase[l] > length)
        l--;
    symbol(257 + l);
    bits(length - lbase[l], lextra[l]);
    int d = 29;
    while (dbase[d] > dist)
        d--;
    distance_symbol(d);
    bits(dist - dbase[d], dextra[d]);
}

bytes fixed_deflate::finish(adler_kind adler, const bytes &data)
{
    symbol(256);
    // Pads to a byte boundary, which also pushes the last partial byte out of acc; the checksum is
    // appended directly to out and must follow it.
    if (n)
        bits(0, 8 - n);
    if (adler != ADLER_NONE)
        put_be(out, adler == ADLER_RIGHT ? adler32(data) : ~adler32(data));
    return out;
}

std::vector<bytes> python_deflate(const std::vector<bytes> &data, const std::vector<std::string> &how,
                                  int wbits)
{
    temp_dir dir;
    std::string list;
    for (size_t i = 0; i < data.size(); i++) {
        write_file(dir / ("in" + std::to_string(i)), data[i]);
        // Each entry becomes a Python tuple such as ('fixed', 0), with how[i] pasted in unescaped,
        // so how needs an entry for every input and no quotes.
        list += "('" + how[i] + "', " + std::to_string(i) + "),";
    }
    const std::string script = dir / "deflate.py";
    FILE *f = fopen(script.c_str(), "w");
    if (!f)
        throw std::runtime_error("cannot write " + script);
    fprintf(f,
            "import zlib, sys\n"
            "d = sys.argv[1]\n"
            "for how, i in [%s]:\n"
            "    raw = open('%%s/in%%d' %% (d, i), 'rb').read()\n"
            "    s = {'fixed': zlib.Z_FIXED, 'huffman': zlib.Z_HUFFMAN_ONLY, 'rle': zlib.Z_RLE}.get(how, 0)\n"
            "    level = int(how) if how.isdigit() else 0 if how == 'store' else 6\n"
            "    c = zlib.compressobj(level, zlib.DEFLATED, %d, 9, s)\n"
            "    open('%%s/out%%d' %% (d, i), 'wb').write(c.compress(raw) + c.flush())\n",
            list.c_str(), wbits);
    // Closing flushes the script to disk before the interpreter reads it.
    fclose(f);
    const std::string cmd = "/usr/bin/python3 " + script + " " + dir.path;
    if (system(cmd.c_str()) != 0)
        throw std::runtime_error("python3 zlib failed");
    std::vector<bytes> out;
    for (size_t i = 0; i < data.size(); i++)
        out.push_back(read_file(dir / ("out" + std::to_string(i))));
    return out;
}

}  // namespace fx
