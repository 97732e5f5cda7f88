// Our PNG decoder against stb_image's: every file it takes decodes to
// stb_image's very pixels, and every file it does not take goes to
// stb_image, which is always allowed.  The files are built here from
// known samples; stb_image is the reference throughout.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "codec.h"
#include "fixtures.h"
#include "input.h"
#include "kernel_masks.h"
#include "kernels.h"
#include "png_decoder.h"
#include "png_files.h"
#include "png_unfilter.h"

using namespace quilm;
using fx::png_chunk;
using fx::png_header;

namespace {

// png_decode beside stb_image on the same bytes: 1 when ours took the file
// (stb_image must then give the same picture), 0 when it left it to stb.
int ours_vs_stb(const fx::bytes &file, const std::string &what)
{
    const input_file in = input_memory(file.data(), file.size());
    raster ours = {};
    const int taken = png_decode(&in, &ours);
    int w = 0, h = 0;
    const char *reason = nullptr;
    unsigned char *ref = stb_decode_memory(file.data(), file.size(), &w, &h, &reason);
    if (taken) {
        EXPECT_NE(ref, nullptr) << what << ": ours took a file stb refuses (" << reason << ")";
        if (ref) {
            EXPECT_EQ(ours.width, w) << what;
            EXPECT_EQ(ours.height, h) << what;
            if (ours.width == w && ours.height == h) {
                EXPECT_EQ(memcmp(ours.pixels, ref, (size_t)w * h * 4), 0) << what << ": pixels differ";
            }
        }
    }
    free(ref);
    free(ours.pixels);
    return taken;
}

// stb_image alone: whether it decodes the bytes.
bool stb_takes(const fx::bytes &file)
{
    int w = 0, h = 0;
    const char *reason = nullptr;
    unsigned char *ref = stb_decode_memory(file.data(), file.size(), &w, &h, &reason);
    free(ref);
    return ref != nullptr;
}

int cycle(int row)
{
    return row % 5;
}

int all_paeth(int)
{
    return 4;
}

int all_avg(int)
{
    return 3;
}

fx::bytes palette_of(unsigned n)
{
    fx::bytes p;
    for (unsigned i = 0; i < n; i++) {
        p.push_back((unsigned char)(i * 37 + 5));
        p.push_back((unsigned char)(255 - i));
        p.push_back((unsigned char)(i * 11));
    }
    return p;
}

// A file of the header's kind from its filtered rows, the image data in
// one IDAT chunk, with `extra` chunks before the IDAT (PLTE, tRNS, ...).
fx::bytes png_of(const png_header &h, const fx::bytes &zdata, const std::vector<png_chunk> &extra = {})
{
    std::vector<png_chunk> c = {fx::ihdr(h)};
    c.insert(c.end(), extra.begin(), extra.end());
    c.push_back({"IDAT", zdata});
    c.push_back({"IEND", {}});
    return fx::png_assemble(c);
}

std::string name_of(const png_header &h)
{
    return std::to_string(h.width) + "x" + std::to_string(h.height) + " colour " +
           std::to_string(h.color) + " depth " + std::to_string(h.depth) +
           (h.interlace ? " interlaced" : "");
}

const std::vector<unsigned> masks = kernel_masks();

}  // namespace

// Every colour type at every depth stb_image takes, the odd ones too (RGB
// at 1 and 2 bits, grey and alpha at 1, 2 and 4, RGBA at 1 and 2), at
// sizes that leave Adam7 passes empty and cut the SIMD widths, with the
// five filters in turn; through each kernel variant.
TEST(PngDecoder, EveryColourTypeAndDepth)
{
    const struct {
        int color, depth;
    } kinds[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 1}, {2, 2}, {2, 8},  {2, 16},
                 {3, 1}, {3, 2}, {3, 4}, {3, 8}, {4, 1},  {4, 2}, {4, 4}, {4, 8}, {4, 16},
                 {6, 1}, {6, 2}, {6, 8}, {6, 16}};
    const uint32_t sizes[][2] = {{1, 1}, {2, 3}, {7, 7}, {9, 17}, {33, 5}, {6, 1}, {1, 9}};
    for (unsigned mask : masks) {
        const unsigned before = kernels_restrict(mask);
        for (const auto &k : kinds)
            for (const auto &s : sizes)
                for (int interlace : {0, 1}) {
                    png_header h;
                    h.width = s[0];
                    h.height = s[1];
                    h.color = k.color;
                    h.depth = k.depth;
                    h.interlace = interlace;
                    const unsigned colours = k.color == 3 ? (k.depth == 8 ? 200u : 1u << k.depth) : 0;
                    std::vector<png_chunk> extra;
                    if (k.color == 3)
                        extra.push_back({"PLTE", palette_of(colours)});
                    const fx::bytes rows = fx::png_filtered_rows(h, s[0] * 31 + s[1], cycle, colours);
                    EXPECT_EQ(ours_vs_stb(png_of(h, fx::zlib_stored(rows), extra), name_of(h)), 1)
                        << name_of(h) << " left to stb";
                }
        kernels_restrict(before);
    }
}

// tRNS as stb_image applies it: a palette's alphas (fewer than its
// entries), a grey or RGB key compared after the grey samples are scaled,
// the key itself scaled by the bit depth whatever the colour type, and
// 16-bit keys compared in all 16 bits.
TEST(PngDecoder, Transparency)
{
    // Samples from a few values, so that the key is met.
    auto rows_from = [](const png_header &h, const std::vector<unsigned> &values) {
        size_t total = 0;
        for (const fx::png_pass &p : fx::png_passes(h))
            total += fx::png_row_bytes(h, p.width) * p.height;
        fx::bytes raw;
        const int ch = fx::png_channels(h.color);
        size_t i = 0;
        while (raw.size() < total) {
            if (h.depth == 16) {
                const unsigned v = values[(i / ch * 7 + i % ch) % values.size()];
                raw.push_back((unsigned char)(v >> 8));
                raw.push_back((unsigned char)v);
            } else if (h.depth == 8) {
                raw.push_back((unsigned char)values[(i / ch * 5 + i % ch) % values.size()]);
            } else {
                unsigned b = 0;
                for (int k = 0; k < 8 / h.depth; k++)
                    b = b << h.depth | values[(i + k) % values.size()];
                i += 8 / h.depth - 1;
                raw.push_back((unsigned char)b);
            }
            i++;
        }
        raw.resize(total);
        return fx::png_filter_rows(h, raw, cycle);
    };
    auto key = [](std::vector<unsigned> v) {
        fx::bytes b;
        for (unsigned x : v) {
            b.push_back((unsigned char)(x >> 8));
            b.push_back((unsigned char)x);
        }
        return b;
    };
    const struct {
        int color, depth;
        std::vector<unsigned> values;
        fx::bytes trns;
        bool met;  // whether some pixel comes out transparent
    } cases[] = {
        {0, 1, {0, 1}, key({1}), true},
        {0, 2, {0, 1, 2, 3}, key({2}), true},
        {0, 4, {0, 5, 15}, key({5}), true},
        {0, 8, {0, 9, 200}, key({9}), true},
        {0, 8, {0, 9, 200}, key({0x0109}), true},  // only the low byte is the key
        {0, 16, {0x0102, 0x0201, 0xFFFF}, key({0x0102}), true},
        {0, 16, {0x0102, 0x0201, 0xFFFF}, key({0x0103}), false},
        {2, 8, {3, 4, 5}, key({3, 4, 5}), true},
        {2, 16, {0x1234, 0x5678}, key({0x1234, 0x5678, 0x1234}), true},
        {2, 2, {0, 0, 0, 1, 2}, key({0, 0, 0}), true},
        {2, 2, {1}, key({1, 1, 1}), false},  // the key scaled by 0x55, the samples not
        {2, 1, {0, 1}, key({1, 0, 1}), false},
    };
    for (const auto &c : cases)
        for (int interlace : {0, 1}) {
            png_header h;
            h.width = 13;
            h.height = 6;
            h.color = c.color;
            h.depth = c.depth;
            h.interlace = interlace;
            const fx::bytes f = png_of(h, fx::zlib_stored(rows_from(h, c.values)), {{"tRNS", c.trns}});
            EXPECT_EQ(ours_vs_stb(f, name_of(h) + " with tRNS"), 1);
            const fx::image ref = fx::decode(f);
            bool transparent = false;
            for (size_t i = 3; i < ref.px.size(); i += 4)
                transparent |= ref.px[i] == 0;
            EXPECT_EQ(transparent, c.met) << name_of(h) << " with tRNS";
        }
    // A palette with alphas for its first entries only, and with none.
    png_header h;
    h.width = 16;
    h.height = 4;
    h.color = 3;
    const fx::bytes rows = fx::png_filtered_rows(h, 7, cycle, 16);
    for (size_t n : {0, 5, 16}) {
        fx::bytes alpha;
        for (size_t i = 0; i < n; i++)
            alpha.push_back((unsigned char)(i * 16));
        EXPECT_EQ(ours_vs_stb(png_of(h, fx::zlib_stored(rows), {{"PLTE", palette_of(16)}, {"tRNS", alpha}}),
                              "palette, tRNS of " + std::to_string(n)),
                  1);
    }
}

// Palettes as stb_image keeps them: indices past the entries read
// (0, 0, 0, 0), a second PLTE overwrites the entries it has, and a PLTE
// after the image data is the one used.
TEST(PngDecoder, PaletteAsStbKeepsIt)
{
    png_header h;
    h.width = 16;
    h.height = 16;
    h.color = 3;
    const fx::bytes rows = fx::png_filtered_rows(h, 3, cycle, 256), z = fx::zlib_stored(rows);
    EXPECT_EQ(ours_vs_stb(png_of(h, z, {{"PLTE", palette_of(10)}}), "indices past the palette"), 1);
    EXPECT_EQ(ours_vs_stb(png_of(h, z, {{"PLTE", palette_of(200)}, {"tRNS", fx::bytes(150, 7)},
                                        {"PLTE", palette_of(20)}}),
                          "a second, shorter palette"),
              1);
    const fx::bytes late = fx::png_assemble(
        {fx::ihdr(h), {"PLTE", palette_of(256)}, {"IDAT", z}, {"PLTE", palette_of(30)}, {"IEND", {}}});
    EXPECT_EQ(ours_vs_stb(late, "PLTE after IDAT"), 1);
}

// Image data from real encoders: stb_image_write's own (one IDAT of fixed
// codes, matches across its 32 KB window), and Python's zlib for dynamic
// codes, Huffman-only and run-length streams, stored blocks, small windows
// and long matches; the data split into many chunks, some of them empty,
// with other chunks between.
TEST(PngDecoder, RealEncoders)
{
    for (const fx::image &img : {fx::pattern(300, 200), fx::smooth(257, 130), fx::solid(64, 64, 1, 2, 3, 4),
                                 fx::pattern(1, 1)})
        EXPECT_EQ(ours_vs_stb(fx::png_bytes(img), "stb_image_write " + std::to_string(img.w)), 1);

    png_header h;
    h.width = 200;
    h.height = 150;
    h.color = 6;
    // Flat areas and noise: long matches and literals.
    fx::bytes raw(fx::png_row_bytes(h, h.width) * h.height);
    uint32_t s = 1;
    for (size_t i = 0; i < raw.size(); i++) {
        s = s * 1664525u + 1013904223u;
        const size_t y = i / (h.width * 4), x = i % (h.width * 4) / 4;
        raw[i] = (x / 40 + y / 30) % 3 == 0 ? (unsigned char)(s >> 24) : (unsigned char)(x / 40 * 50 + i % 4);
    }
    const fx::bytes rows = fx::png_filter_rows(h, raw, cycle);
    png_header grey16 = h;
    grey16.color = 0;
    grey16.depth = 16;
    grey16.interlace = 1;
    const fx::bytes rows16 = fx::png_filtered_rows(grey16, 5, all_paeth);
    const std::vector<std::string> how = {"store", "fixed", "huffman", "rle", "1", "6", "9"};
    for (int wbits : {9, 15}) {
        std::vector<fx::bytes> in(how.size(), rows);
        in.push_back(rows16);
        std::vector<std::string> h2 = how;
        h2.push_back("9");
        const std::vector<fx::bytes> z = fx::python_deflate(in, h2, wbits);
        for (size_t i = 0; i < how.size(); i++)
            EXPECT_EQ(ours_vs_stb(png_of(h, z[i]), "zlib " + how[i] + " window " + std::to_string(wbits)), 1);
        EXPECT_EQ(ours_vs_stb(png_of(grey16, z.back()), "zlib, 16-bit interlaced"), 1);
        if (wbits != 15)
            continue;
        // The level-6 stream in chunks of 1, 7 and 8192 bytes, an empty
        // IDAT first and an ancillary chunk between the others.
        for (size_t piece : {1, 7, 8192}) {
            std::vector<png_chunk> c = {fx::ihdr(h), {"IDAT", {}}};
            for (size_t at = 0; at < z[5].size(); at += piece) {
                c.push_back({"IDAT", fx::bytes(z[5].begin() + at, z[5].begin() + std::min(at + piece, z[5].size()))});
                if (at / piece % 3 == 1)
                    c.push_back({"tEXt", {'a', 0, 'b'}});
            }
            c.push_back({"IEND", {}});
            EXPECT_EQ(ours_vs_stb(fx::png_assemble(c), "chunks of " + std::to_string(piece)), 1);
        }
    }
}

// Streams built symbol by symbol, where stb_image's inflater and the
// format part ways.
TEST(PngDecoder, StreamsAsStbInflatesThem)
{
    png_header h;
    h.width = 5;
    h.height = 2;
    h.color = 0;
    const fx::bytes data = {0, 1, 2, 3, 4, 5, 0, 9, 9, 9, 9, 9};  // two rows of filter 0
    auto literals = [&](fx::fixed_deflate &d, size_t n) {
        for (size_t i = 0; i < n; i++)
            d.literal(data[i]);
    };
    auto file = [&](const fx::bytes &z) { return png_of(h, z); };
    {
        // Lengths 286 and 287 are matches of length 0; distance symbols 30
        // and 31 are distance 0, harmless with length 0.
        fx::fixed_deflate d;
        literals(d, 7);
        d.symbol(286);
        d.distance_symbol(0);
        d.symbol(287);
        d.distance_symbol(30);
        d.match(5, 1);
        EXPECT_EQ(ours_vs_stb(file(d.finish(fx::ADLER_RIGHT, data)), "matches of length 0"), 1);
    }
    {
        // Distance 0 with a length: stb copies bytes it never wrote.
        fx::fixed_deflate d;
        literals(d, 7);
        d.symbol(257);
        d.distance_symbol(31);
        literals(d, 2);
        EXPECT_EQ(ours_vs_stb(file(d.finish(fx::ADLER_RIGHT, data)), "distance 0"), 0);
    }
    {
        // Reaching back before the stream's start.
        fx::fixed_deflate d;
        literals(d, 2);
        d.match(10, 3);
        const fx::bytes f = file(d.finish(fx::ADLER_RIGHT, data));
        EXPECT_EQ(ours_vs_stb(f, "distance too far"), 0);
        EXPECT_FALSE(stb_takes(f));
    }
    {
        // Data past the rows is inflated and dropped; a wrong Adler-32 and
        // none at all are never read.
        for (fx::adler_kind a : {fx::ADLER_RIGHT, fx::ADLER_WRONG}) {
            fx::fixed_deflate d;
            literals(d, 12);
            d.match(200, 12);
            EXPECT_EQ(ours_vs_stb(file(d.finish(a, data)), "data past the rows"), 1);
        }
        // Without it the last code has fewer than 16 bits behind it: stb's
        // own rule about the end decides, so ours may leave it to stb.
        fx::fixed_deflate d;
        literals(d, 12);
        ours_vs_stb(file(d.finish(fx::ADLER_NONE, data)), "no Adler-32");
    }
    {
        // A run of one byte over the whole 32 KB window and matches from
        // its far end.
        png_header wide = h;
        wide.width = 40000;
        wide.height = 2;
        fx::fixed_deflate d;
        d.literal(0);  // row 0: no filter, all 7
        d.literal(7);
        for (int n = 1; n < 40000;) {
            const int k = std::min(258, 40000 - n);
            if (k < 3)
                d.literal(7);
            else
                d.match(k, 1);
            n += k < 3 ? 1 : k;
        }
        d.literal(2);  // row 1: Up, its bytes from 32768 back
        for (int n = 0; n < 40000; n += 258)
            d.match(258, 32768);
        const fx::bytes f = png_of(wide, d.finish(fx::ADLER_WRONG, {}));
        EXPECT_EQ(ours_vs_stb(f, "32 KB distances"), 1);
    }
    {
        // Matches from 32768 back, into rows that are long unfiltered and
        // into the raster's own block: every byte below 5, so that any of
        // them is a filter byte.
        for (uint32_t width : {2u, 250u, 3000u}) {
            png_header rgba;
            rgba.width = width;
            rgba.height = 72000 / (4 * width + 1) + 1;
            const size_t filtered = (size_t)rgba.height * (4 * width + 1);
            fx::fixed_deflate d;
            uint32_t s = width;
            for (int i = 0; i < 32768; i++) {
                s = s * 1664525u + 1013904223u;
                d.literal((unsigned char)((s >> 24) % 5));
            }
            for (size_t n = 32768; n < filtered; n += 258)
                d.match(258, 32768);
            EXPECT_EQ(ours_vs_stb(png_of(rgba, d.finish(fx::ADLER_WRONG, {})), "far matches"), 1) << width;
        }
    }
    {
        // Block type 3.
        fx::bytes z = fx::zlib_stored(data);
        z[2] = 0x07;
        EXPECT_EQ(ours_vs_stb(file(z), "block type 3"), 0);
    }
}

// Damaged and unusual files: decoded with stb's pixels where stb decodes
// them (no CRC, no Adler-32 is checked), left to stb wherever stb refuses
// them, or would read past the end.
TEST(PngDecoder, DamagedFiles)
{
    png_header h;
    h.width = 9;
    h.height = 7;
    h.color = 2;
    const fx::bytes rows = fx::png_filtered_rows(h, 11, cycle), z = fx::zlib_stored(rows, 100);
    const png_chunk head = fx::ihdr(h), idat = {"IDAT", z}, end = {"IEND", {}};
    const fx::bytes good = fx::png_assemble({head, idat, end});
    ASSERT_EQ(ours_vs_stb(good, "the file undamaged"), 1);

    png_chunk bad_crc_head = head, bad_crc_idat = idat, bad_crc_end = end;
    bad_crc_head.good_crc = bad_crc_idat.good_crc = bad_crc_end.good_crc = false;
    EXPECT_EQ(ours_vs_stb(fx::png_assemble({bad_crc_head, bad_crc_idat, bad_crc_end}), "wrong CRCs"), 1);
    EXPECT_EQ(ours_vs_stb(png_of(h, fx::zlib_stored(rows, 100, fx::ADLER_WRONG)), "wrong Adler-32"), 1);
    EXPECT_EQ(ours_vs_stb(fx::png_assemble({head, {"abCD", {1, 2}}, idat, {"zzzz", {}}, end}),
                          "unknown ancillary chunks"),
              1);
    fx::bytes trailing = good;
    trailing.insert(trailing.end(), {1, 2, 3});
    EXPECT_EQ(ours_vs_stb(trailing, "bytes after IEND"), 1);

    // Every cut short of the whole file is one stb would read past the end
    // of: none is taken.
    for (size_t n = 0; n < good.size(); n++) {
        const fx::bytes cut(good.begin(), good.begin() + n);
        const input_file in = input_memory(cut.data(), cut.size());
        raster r = {};
        EXPECT_EQ(png_decode(&in, &r), 0) << "cut at " << n;
        free(r.pixels);
    }

    auto header = [&](int field, unsigned char v) {
        png_chunk c = head;
        c.data[field] = v;
        return c;
    };
    fx::bytes bad_filter_rows = rows;
    bad_filter_rows[fx::png_row_bytes(h, h.width) + 1] = 5;
    fx::bytes bad_zlib = z;
    bad_zlib[1] ^= 1;
    fx::bytes dict = z;
    dict[1] = 0x20;  // FDICT, and 0x7820 a multiple of 31
    png_header rgb4 = h;
    rgb4.depth = 4;
    png_header palette = h;
    palette.color = 3;
    // Each refused by stb; none taken by ours.
    const struct {
        const char *what;
        fx::bytes file;
    } refused[] = {
        {"IDAT before IHDR", fx::png_assemble({idat, head, end})},
        {"no IHDR", fx::png_assemble({idat, end})},
        {"two IHDR", fx::png_assemble({head, head, idat, end})},
        {"IHDR of 12 bytes", fx::png_assemble({{"IHDR", fx::bytes(head.data.begin(), head.data.end() - 1)}, idat, end})},
        {"depth 3", fx::png_assemble({header(8, 3), idat, end})},
        {"colour type 1", fx::png_assemble({header(9, 1), idat, end})},
        {"compression 1", fx::png_assemble({header(10, 1), idat, end})},
        {"filter method 1", fx::png_assemble({header(11, 1), idat, end})},
        {"interlace 2", fx::png_assemble({header(12, 2), idat, end})},
        {"width 0", fx::png_assemble({header(3, 0), idat, end})},
        {"width 2^24 + 1", fx::png_assemble({header(0, 1), idat, end})},
        {"RGB of 4 bits", png_of(rgb4, fx::zlib_stored(fx::png_filtered_rows(rgb4, 1, cycle)))},
        {"palette without PLTE", png_of(palette, z)},
        {"PLTE of 10 bytes", png_of(palette, z, {{"PLTE", fx::bytes(10, 1)}})},
        {"PLTE of 257 entries", png_of(palette, z, {{"PLTE", palette_of(257)}})},
        {"tRNS after IDAT", fx::png_assemble({head, idat, {"tRNS", {0, 1, 0, 2, 0, 3}}, end})},
        {"tRNS of the wrong length", png_of(h, z, {{"tRNS", {0, 1}}})},
        {"an unknown critical chunk", fx::png_assemble({head, {"ABCD", {}}, idat, end})},
        {"an unknown critical chunk after IDAT", fx::png_assemble({head, idat, {"ABcd", {}}, end})},
        {"no IDAT", fx::png_assemble({head, end})},
        {"only an empty IDAT", fx::png_assemble({head, {"IDAT", {}}, end})},
        {"no IEND", fx::png_assemble({head, idat})},
        {"a filter byte of 5", png_of(h, fx::zlib_stored(bad_filter_rows))},
        {"a bad zlib header", png_of(h, bad_zlib)},
        {"a preset dictionary", png_of(h, dict)},
        {"too few rows", png_of(h, fx::zlib_stored(fx::bytes(rows.begin(), rows.end() - 1)))},
    };
    for (const auto &c : refused) {
        EXPECT_EQ(ours_vs_stb(c.file, c.what), 0) << c.what;
        EXPECT_FALSE(stb_takes(c.file)) << c.what;
    }
    // The iPhone's files go to stb, as do chunks of 2^31 bytes or more.
    EXPECT_EQ(ours_vs_stb(fx::png_assemble({{"CgBI", {0, 0, 0, 0}}, head, idat, end}), "CgBI"), 0);
    fx::bytes huge = fx::png_assemble({head, {"abcd", {}}, idat, end});
    fx::put_be32(huge, 8 + 25, 0x80000000u);
    EXPECT_EQ(ours_vs_stb(huge, "a chunk of 2^31 bytes"), 0);
}

// The compressed data is read through the open file, in pieces, and the
// rows go straight into the raster; a file that declares more rows than
// its data can hold is refused before anything is allocated for them.
TEST(PngDecoder, ReadsTheFileInPieces)
{
    fx::temp_dir dir;
    png_header h;
    h.width = 700;
    h.height = 300;
    const fx::bytes rows = fx::png_filtered_rows(h, 9, all_avg);  // noise: no compression
    const fx::bytes z = fx::zlib_stored(rows);
    ASSERT_GT(z.size(), (size_t)3 << 18);  // more than the inflater's input buffer
    std::vector<png_chunk> c = {fx::ihdr(h)};
    for (size_t at = 0; at < z.size(); at += 8192)
        c.push_back({"IDAT", fx::bytes(z.begin() + at, z.begin() + std::min(at + 8192, z.size()))});
    c.push_back({"IEND", {}});
    for (const fx::bytes &file : {png_of(h, z), fx::png_assemble(c)}) {
        fx::write_file(dir / "in.png", file);
        input_file in;
        ASSERT_EQ(input_open(&in, (dir / "in.png").c_str(), 64), 1);
        raster r = {};
        ASSERT_EQ(png_decode(&in, &r), 1);
        input_close(&in);
        const fx::image ref = fx::decode(file);
        ASSERT_EQ(ref.w, r.width);
        EXPECT_EQ(memcmp(ref.px.data(), r.pixels, ref.px.size()), 0);
        free(r.pixels);
    }
}

TEST(PngDecoder, DataBound)
{
    // The bound's edge, and the best ratio a real encoder reaches: zlib at
    // level 9 on zeros.
    EXPECT_TRUE(png_declared_within_data(1032 * 1000 + (1 << 20), 1000));
    EXPECT_FALSE(png_declared_within_data(1032 * 1000 + (1 << 20) + 1, 1000));
    EXPECT_TRUE(png_declared_within_data(1 << 20, 0));
    const fx::bytes zeros((size_t)16 << 20, 0);
    const fx::bytes z = fx::python_deflate({zeros}, {"9"})[0];
    EXPECT_TRUE(png_declared_within_data(zeros.size(), z.size() - 6)) << z.size();
    EXPECT_FALSE(png_declared_within_data(zeros.size(), z.size() / 2));
    // 8000 x 8000 RGBA declared, a few bytes of data.
    png_header h;
    h.width = h.height = 8000;
    const fx::bytes f = png_of(h, fx::zlib_stored(fx::bytes(100, 0)));
    const input_file in = input_memory(f.data(), f.size());
    raster r = {};
    EXPECT_EQ(png_decode(&in, &r), 0);
    EXPECT_EQ(png_filtered_bytes(8000, 8000, 32, 0), (uint64_t)8000 * 32001);
    EXPECT_EQ(png_filtered_bytes(9, 17, 8, 1), fx::png_filtered_rows({9, 17, 8, 0, 1}, 1, cycle).size());
}

// Every unfilter kernel against the plain loops, every filter, widths of
// 1 to 8 bytes a pixel, rows that cut the vector widths; into another
// buffer, in place, and into the bytes just before the row as the decoder
// does.
TEST(PngUnfilter, EveryVariantMatchesThePlainLoops)
{
    uint32_t s = 5;
    auto noise = [&](size_t n) {
        std::vector<unsigned char> v(n + 64);
        for (unsigned char &b : v) {
            s = s * 1664525u + 1013904223u;
            b = (unsigned char)(s >> 24);
        }
        return v;
    };
    for (unsigned mask : masks) {
        const unsigned before = kernels_restrict(mask);
        const png_unfilter_fn f = kernels().png_unfilter;
        for (unsigned filter = 0; filter < 5; filter++)
            for (unsigned bpp = 1; bpp <= 8; bpp++)
                for (size_t pixels : {1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 33, 100}) {
                    const size_t n = pixels * bpp;
                    const std::vector<unsigned char> raw = noise(n), prior = noise(n);
                    std::vector<unsigned char> want(n + 64, 0), got(n + 64, 0);
                    png_unfilter_plain(filter, bpp, want.data(), raw.data(), prior.data(), n);
                    f(filter, bpp, got.data(), raw.data(), prior.data(), n);
                    const std::string what = "mask " + std::to_string(mask) + " filter " + std::to_string(filter) +
                                             " bpp " + std::to_string(bpp) + " pixels " + std::to_string(pixels);
                    EXPECT_EQ(memcmp(want.data(), got.data(), n + 64), 0) << what;
                    for (size_t shift : {0, 1, 3, 17}) {
                        std::vector<unsigned char> buf(n + 64 + shift);
                        memcpy(buf.data() + shift, raw.data(), n + 64);
                        f(filter, bpp, buf.data(), buf.data() + shift, prior.data(), n);
                        EXPECT_EQ(memcmp(want.data(), buf.data(), n), 0) << what << " shift " << shift;
                    }
                }
        kernels_restrict(before);
    }
}

TEST(PngUnfilter, RgbToRgbaVariantsMatchThePlainLoop)
{
    std::vector<unsigned char> rgb(3 * 37 + 16);
    for (size_t i = 0; i < rgb.size(); i++)
        rgb[i] = (unsigned char)(i * 29 + 3);
    for (unsigned mask : masks) {
        const unsigned before = kernels_restrict(mask);
        for (size_t n = 0; n <= 37; n++) {
            std::vector<unsigned char> want(4 * n + 8, 0xA5), got(4 * n + 8, 0xA5);
            png_rgb_to_rgba_plain(rgb.data(), want.data(), n);
            kernels().png_rgb_to_rgba(rgb.data(), got.data(), n);
            EXPECT_EQ(want, got) << "mask " << mask << " pixels " << n;
        }
        kernels_restrict(before);
    }
}
