// What the decoding operations make of files the decoder reads in many
// layouts, and of files it or its guards refuse: the same pixels as a
// plain file of the same picture, or exactly the reason that belongs.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bmp_files.h"
#include "fixtures.h"
#include "quilm.h"

namespace {

using op_fn = std::function<int(const char *, const char *)>;

const std::pair<const char *, op_fn> decoding_ops[] = {
    {"turn 90", [](const char *i, const char *o) { return quilm_fixed(i, o, 90); }},
    {"turn 180", [](const char *i, const char *o) { return quilm_fixed(i, o, 180); }},
    {"turn 270", [](const char *i, const char *o) { return quilm_fixed(i, o, 270); }},
    {"flip_h", quilm_flip_h},
    {"flip_v", quilm_flip_v},
    {"angle", [](const char *i, const char *o) { return quilm_angle(i, o, 20, 1, 2, 3); }},
};

// A picture whose pixels are all colours of the palette.
fx::image paletted(int w, int h, const std::vector<uint32_t> &palette)
{
    fx::image img = fx::solid(w, h, 0, 0, 0);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint32_t c = palette[(size_t)(x * 7 + y * 3) % palette.size()];
            unsigned char *p = img.at(x, y);
            p[0] = (unsigned char)(c >> 16);
            p[1] = (unsigned char)(c >> 8);
            p[2] = (unsigned char)c;
        }
    return img;
}

std::vector<uint32_t> colours(size_t n)
{
    std::vector<uint32_t> p;
    for (uint32_t i = 0; i < n; i++)
        p.push_back((i * 0x2F1B3Du + 0x102030u) & 0xFFFFFFu);
    return p;
}

// The picture a BMP of `bpp` bits can hold exactly, with its palette.
fx::image picture_for(int bpp, int w, int h, std::vector<uint32_t> *palette)
{
    palette->clear();
    if (bpp <= 8) {
        *palette = colours(bpp == 1 ? 2 : bpp == 4 ? 16 : 200);
        return paletted(w, h, *palette);
    }
    fx::image img = fx::pattern(w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            unsigned char *p = img.at(x, y);
            if (bpp == 16)
                for (int k = 0; k < 3; k++)
                    p[k] = (unsigned char)fx::widened5(p[k]);
            if (bpp != 32)
                p[3] = 255;
        }
    return img;
}

struct Decoding : ::testing::Test {
    fx::temp_dir dir;
    std::string in = dir / "in", ref = dir / "ref.png", out = dir / "out.png",
                ref_out = dir / "ref-out.png";

    // Every decoding operation gives the same file for `file` as for a PNG
    // of `img`.
    void expect_same_as_picture(const fx::bytes &file, const fx::image &img, const std::string &what,
                                bool all_ops = true)
    {
        fx::write_file(in, file);
        fx::write_png(ref, img);
        for (auto &[name, op] : decoding_ops) {
            ASSERT_EQ(op(in.c_str(), out.c_str()), 1) << what << ", " << name << ": " << quilm_last_error();
            ASSERT_EQ(op(ref.c_str(), ref_out.c_str()), 1) << name;
            EXPECT_EQ(fx::read_file(out), fx::read_file(ref_out)) << what << ", " << name;
            if (!all_ops)
                break;
        }
    }

    // Every decoding operation fails with exactly this reason.
    void expect_reason(const fx::bytes &file, const std::string &reason, const std::string &what)
    {
        fx::write_file(in, file);
        for (auto &[name, op] : decoding_ops) {
            EXPECT_EQ(op(in.c_str(), out.c_str()), 0) << what << ", " << name;
            EXPECT_EQ(quilm_last_error(), "cannot decode image: " + in + " (" + reason + ")")
                << what << ", " << name;
        }
    }
};

TEST_F(Decoding, BmpsTopDownAndBottomUpAtEveryDepth)
{
    // 13 pixels a row leaves padding at every depth but 32 bits.
    for (int bpp : {1, 4, 8, 16, 24, 32}) {
        std::vector<uint32_t> palette;
        const fx::image img = picture_for(bpp, 13, 7, &palette);
        for (bool top_down : {false, true}) {
            fx::bmp_layout l;
            l.bpp = bpp;
            l.top_down = top_down;
            expect_same_as_picture(fx::bmp_file(img, l, palette), img,
                                   std::to_string(bpp) + "-bit " + (top_down ? "top-down" : "bottom-up"));
        }
    }
    // Above the size below which the bound on dimensions never applies, in
    // the densest layout: 8 pixels a byte.
    std::vector<uint32_t> palette;
    const fx::image big = picture_for(1, 1025, 1024, &palette);
    fx::bmp_layout l;
    l.bpp = 1;
    l.top_down = true;
    expect_same_as_picture(fx::bmp_file(big, l, palette), big, "1-bit top-down 1025 x 1024", false);
}

TEST_F(Decoding, FilesFarLargerThanTheirFirstRead)
{
    // Noise in every byte: some hundreds of kilobytes in every format, the
    // decoder reading most of each after the headers, in pieces.
    fx::image img = fx::solid(300, 200, 0, 0, 0);
    uint32_t seed = 12345;
    for (size_t i = 0; i < img.px.size(); i++) {
        seed = seed * 1664525u + 1013904223u;
        img.px[i] = i % 4 == 3 ? 255 : (unsigned char)(seed >> 24);
    }
    std::vector<uint32_t> palette;
    const fx::image paletted_img = picture_for(8, 500, 400, &palette);
    fx::bmp_layout eight_bit;
    eight_bit.bpp = 8;
    expect_same_as_picture(fx::png_bytes(img), img, "PNG of 300 x 200 noise");
    expect_same_as_picture(fx::bmp_bytes(img), img, "BMP of 300 x 200 noise");
    expect_same_as_picture(fx::bmp_file(paletted_img, eight_bit, palette), paletted_img,
                           "8-bit BMP of 500 x 400");
    const fx::bytes jpeg = fx::jpeg_bytes(img);
    ASSERT_GT(jpeg.size(), (size_t)64 << 10);
    expect_same_as_picture(jpeg, fx::decode(jpeg), "JPEG of 300 x 200 noise");
}

using fx::head;
using fx::marker;
using fx::put_be32;
using fx::put_le32;

TEST_F(Decoding, RefusalsKeepTheReasonOfWhoeverRefusesFirst)
{
    const fx::image img = fx::smooth(96, 64);
    const fx::bytes png = fx::png_bytes(img), jpeg = fx::jpeg_bytes(img);
    const fx::bytes bmp = fx::bmp_file(img, fx::bmp_layout{});
    const size_t sof = marker(jpeg, 0xC0), dht = marker(jpeg, 0xC4);
    ASSERT_LT(sof, dht);

    // The decoder's own refusals, made without reading past the end or
    // allocating beyond the file.
    fx::bytes png_sig = png;  // damaged after the first four bytes
    png_sig[5] = 'x';
    fx::bytes png_junk = {0x89, 'P', 'N', 'G', 'j', 'u', 'n', 'k', '.', '.', '.', '.'};
    fx::bytes bmp_minus_width = head(bmp, 200);
    put_le32(bmp_minus_width, 18, (uint32_t)-5);
    fx::bytes bmp_wide = head(bmp, 200);  // one past the decoder's limit
    put_le32(bmp_wide, 18, (1u << 24) + 1);
    fx::bytes bmp_huge_planes = head(bmp, 200);
    put_le32(bmp_huge_planes, 18, 20000);
    put_le32(bmp_huge_planes, 22, 20000);
    bmp_huge_planes[26] = 2;
    fx::bytes bmp_huge_gap = bmp_huge_planes;  // pixels 4 bytes after the header
    bmp_huge_gap[26] = 1;
    put_le32(bmp_huge_gap, 10, 58);
    fx::bytes png_idat_huge_depth3 = png;
    png_idat_huge_depth3[24] = 3;
    put_be32(png_idat_huge_depth3, 33, 0x7FFFFFF0u);
    fx::bytes jpeg_many_codes_bad_class = jpeg;
    for (size_t k = 0; k < 16; k++)
        jpeg_many_codes_bad_class[dht + 5 + k] = 200;
    jpeg_many_codes_bad_class[dht + 4] = 0x77;
    fx::bytes jpeg_huge_12_bit = jpeg;
    jpeg_huge_12_bit[sof + 4] = 12;
    jpeg_huge_12_bit[sof + 5] = jpeg_huge_12_bit[sof + 7] = 0x4E;
    jpeg_huge_12_bit[sof + 6] = jpeg_huge_12_bit[sof + 8] = 0x20;
    fx::bytes jpeg_widest = jpeg;  // 65535 x 65535 x 3 is over 2^31
    for (size_t k = 5; k <= 8; k++)
        jpeg_widest[sof + k] = 0xFF;

    // The guards' refusals, where the decoder would mishandle the file.
    fx::bytes bmp_huge = head(bmp, 200);
    put_le32(bmp_huge, 18, 20000);
    put_le32(bmp_huge, 22, 20000);
    fx::bytes bmp_huge_top_down = bmp_huge;
    put_le32(bmp_huge_top_down, 22, (uint32_t)-20000);
    fx::bytes png_idat_huge = png;
    put_be32(png_idat_huge, 33, 0x7FFFFFF0u);
    fx::bytes jpeg_many_codes = jpeg;
    for (size_t k = 0; k < 16; k++)
        jpeg_many_codes[dht + 5 + k] = 200;
    fx::bytes jpeg_huge = jpeg;
    jpeg_huge[sof + 5] = jpeg_huge[sof + 7] = 0x4E;  // 20000 x 20000
    jpeg_huge[sof + 6] = jpeg_huge[sof + 8] = 0x20;
    fx::bytes bmp_flat = bmp;
    put_le32(bmp_flat, 22, 0);

    const struct {
        const char *what;
        fx::bytes file;
        const char *reason;
    } cases[] = {
        {"PNG signature damaged", png_sig, "unknown image type"},
        {"PNG signature and junk", png_junk, "unknown image type"},
        {"BMP of width -5", bmp_minus_width, "too large"},
        {"BMP of width 2^24 + 1", bmp_wide, "too large"},
        {"BMP declaring 20000 x 20000 in 2 planes", bmp_huge_planes, "bad BMP"},
        {"BMP declaring 20000 x 20000 after a gap", bmp_huge_gap, "bad offset"},
        {"PNG of bit depth 3 with an IDAT chunk of 2 GB", png_idat_huge_depth3, "1/2/4/8/16-bit only"},
        {"JPEG with 3200 codes in a table of class 7", jpeg_many_codes_bad_class, "bad DHT header"},
        {"JPEG declaring 20000 x 20000 at 12 bits", jpeg_huge_12_bit, "only 8-bit"},
        {"JPEG declaring 65535 x 65535", jpeg_widest, "too large"},
        {"PNG cut inside a chunk header", head(png, 33 + 5), "truncated"},
        {"PNG without its end", head(png, png.size() - 12), "truncated"},
        {"BMP cut in half", head(bmp, bmp.size() / 2), "truncated"},
        {"BMP cut inside its header", head(bmp, 30), "truncated"},
        {"BMP declaring 20000 x 20000", bmp_huge, "too large for its data"},
        {"BMP declaring 20000 x -20000", bmp_huge_top_down, "too large for its data"},
        {"PNG with an IDAT chunk of 2 GB", png_idat_huge, "truncated"},
        {"JPEG with a table of 3200 codes", jpeg_many_codes, "bad Huffman table"},
        {"JPEG declaring 20000 x 20000", jpeg_huge, "too large for its data"},
        {"BMP of height 0", bmp_flat, "no pixels"},
    };
    for (auto &c : cases)
        expect_reason(c.file, c.reason, c.what);
}

TEST_F(Decoding, KeptFuzzInputsKeepTheirReasons)
{
    // The last one's chunk type is in the decoder's reason, its bytes that
    // are not printable as '?', so that the message stays one line of text.
    const std::map<std::string, std::string> reasons = {
        {"angle-canvas-of-empty-picture", "no pixels"},
        {"bmp-of-height-0", "no pixels"},
        {"huffman-table-over-256-codes", "bad Huffman table"},
        {"jpeg-bits-read-past-marker", "unknown marker"},
        {"png-chunk-longer-than-file", "truncated"},
        {"png-empty-first-idat", "???? PNG chunk not known"},
    };
    for (auto &[name, reason] : reasons)
        expect_reason(fx::read_file(std::string(QUILM_OPS_REGRESSIONS) + "/" + name), reason, name);
}

}  // namespace
