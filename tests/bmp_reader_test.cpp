// The BMP fast path against stb_image, the reference: whatever the fast
// path takes it decodes to exactly the decoder's pixels, and it takes the
// common files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bmp_files.h"
#include "bmp_reader.h"
#include "decode.h"
#include "kernel_masks.h"
#include "codec.h"
#include "fixtures.h"

using namespace quilm;

namespace {

// Noise in every byte, so that any byte out of place shows.
fx::image noise(int w, int h, uint32_t seed, int alpha)
{
    fx::image img = fx::solid(w, h, 0, 0, 0);
    for (size_t i = 0; i < img.px.size(); i++) {
        // The generator steps for alpha bytes too, even when they are overwritten, so one seed
        // gives the same colours whatever alpha is. The top byte is used because the low bits of
        // such a generator repeat after short periods.
        seed = seed * 1664525u + 1013904223u;
        img.px[i] = (unsigned char)(seed >> 24);
        if (i % 4 == 3 && alpha >= 0)
            img.px[i] = (unsigned char)alpha;
    }
    return img;
}

struct outcome {
    bool taken = false;
    fx::image img;
};

// The pixels of a decoding that gave `px`, which it releases.
outcome taken(int w, int h, unsigned char *px)
{
    // A null px leaves the image empty and w and h unused. Otherwise the pixels are copied before
    // they are freed, so the outcome owns its own data.
    outcome o;
    o.taken = px != nullptr;
    if (o.taken) {
        o.img.w = w;
        o.img.h = h;
        o.img.px.assign(px, px + (size_t)w * h * 4);
        free(px);
    }
    return o;
}

outcome fast_path(const fx::temp_dir &dir, const fx::bytes &file)
{
    const std::string path = dir / "in.bmp";
    fx::write_file(path, file);
    input_file in;
    raster r = {};
    // Only a return of exactly 1 from bmp_read counts as taken; a failed open skips the read.
    const int ok = input_open(&in, path.c_str(), input_head) && bmp_read(&in, &r) == 1;
    // The input is closed on every path, and the pixels are copied only afterwards, so they must
    // not depend on the open input.
    input_close(&in);
    return taken(r.width, r.height, ok ? r.pixels : nullptr);
}

outcome reference(const fx::bytes &file)
{
    const char *reason = nullptr;
    int w = 0, h = 0;
    unsigned char *px = stb_decode_memory(file.data(), file.size(), &w, &h, &reason);
    return taken(w, h, px);
}

// Where the fast path takes the file, the decoder does too, with the same
// pixels; returns whether the fast path took it.
bool check(const fx::temp_dir &dir, const fx::bytes &file, const std::string &what)
{
    // A file the fast path declines passes without any comparison, so callers must also test the
    // returned value for the answer they expect.
    const outcome fast = fast_path(dir, file);
    if (fast.taken) {
        const outcome ref = reference(file);
        EXPECT_TRUE(ref.taken) << what << ": taken by the fast path, refused by the decoder";
        EXPECT_TRUE(ref.img == fast.img) << what << ": pixels differ from the decoder's";
    }
    return fast.taken;
}

fx::bmp_layout layout(int bpp, bool top_down, int header_size = 40, int compression = 0)
{
    fx::bmp_layout l;
    l.bpp = bpp;
    l.top_down = top_down;
    l.header_size = header_size;
    l.compression = compression;
    return l;
}

TEST(BmpFastPath, SamePixelsAsTheDecoderAcrossSizesAndLayouts)
{
    fx::temp_dir dir;
    // Widths around the 16-pixel groups of the 24-bit widening and the
    // 4-pixel groups of the 32-bit swap, with every row padding.
    const int sizes[][2] = {{1, 1}, {2, 3}, {3, 2}, {4, 1}, {5, 4}, {15, 2}, {16, 3}, {17, 2},
                            {18, 3}, {19, 1}, {20, 2}, {33, 4}, {34, 1}, {35, 3}, {64, 2}, {101, 5}};
    // Alpha of all 0 is a case of its own because stb_image makes such a picture opaque, while a
    // single other alpha byte keeps the values as stored. The fast path has to follow it in both.
    const struct {
        const char *what;
        fx::bmp_layout l;
        int alpha;  // every alpha byte, or -1 for noise
    } kinds[] = {
        {"24-bit", layout(24, false), -1},
        {"24-bit, 56-byte header", layout(24, false, 56), -1},
        {"24-bit, 108-byte header", layout(24, false, 108), -1},
        {"24-bit, 124-byte header", layout(24, false, 124), -1},
        {"32-bit", layout(32, false), -1},
        {"32-bit, alpha all 0", layout(32, false), 0},
        {"32-bit, 124-byte header, alpha all 0", layout(32, false, 124), 0},
        {"32-bit bit fields", layout(32, false, 40, 3), -1},
        {"32-bit bit fields, 56-byte header", layout(32, false, 56, 3), -1},
        {"32-bit bit fields with alpha", layout(32, false, 108, 3), -1},
        {"32-bit bit fields with alpha, all 0", layout(32, false, 124, 3), 0},
    };
    int n = 0;
    for (auto &sz : sizes)
        for (auto &k : kinds)
            for (bool top_down : {false, true}) {
                fx::bmp_layout l = k.l;
                l.top_down = top_down;
                // Every case gets its own seed. The first one is 0, which still yields noise
                // because the generator adds a constant at each step.
                const fx::image img = noise(sz[0], sz[1], (uint32_t)(n++ * 7919), k.alpha);
                const std::string what = std::string(k.what) + (top_down ? " top-down " : " ") +
                                         std::to_string(sz[0]) + "x" + std::to_string(sz[1]);
                const fx::bytes file = fx::bmp_file(img, l);
                // The file is built once, outside the callback, so every mask is tried on
                // identical bytes.
                for_each_kernel_mask([&](unsigned m) {
                    EXPECT_TRUE(check(dir, file, what + ", " + mask_name(m))) << what << ": not taken";
                });
            }
    // What the library itself writes.
    const fx::image img = noise(37, 9, 5, -1);
    EXPECT_TRUE(check(dir, fx::bmp_bytes(img), "written by the library"));
    // Here the result is compared with the source picture and not with the decoder, which shows
    // that noisy alpha survives writing and reading back.
    EXPECT_TRUE(fast_path(dir, fx::bmp_bytes(img)).img == img);
}

TEST(BmpFastPath, LeavesEveryOtherFileToTheDecoder)
{
    fx::temp_dir dir;
    const fx::image img = noise(7, 3, 11, -1);
    auto file = [&](fx::bmp_layout l) { return fx::bmp_file(img, l); };
    fx::bmp_layout other_masks = layout(32, false, 108, 3);
    other_masks.masks[0] = 0x000000FF;  // red and blue swapped
    other_masks.masks[2] = 0x00FF0000;
    fx::bmp_layout odd_alpha = layout(32, false, 108, 3);
    odd_alpha.masks[3] = 0x7F000000;
    fx::bmp_layout gap = layout(24, false);
    gap.gap = 4;
    // Most of the damaged files below are copies of this one, each altered in a field or two. Its
    // rows are 7 x 3 = 21 bytes padded to 24, after 54 bytes of headers.
    const fx::bytes plain = file(layout(24, true));
    fx::bytes flat = plain, narrow = plain, short_row = plain, rle = plain, packed = plain;
    // The height is the little-endian field at 22. Top-down it is -3, stored as FD FF FF FF, so
    // all four bytes must be cleared.
    flat[22] = flat[23] = flat[24] = flat[25] = 0;
    // The width 7 fits in the low byte of its field, so clearing that byte is enough.
    narrow[18] = 0;
    // This drops one of the last row's three padding bytes; every pixel is still present.
    short_row.pop_back();
    // Offset 30 holds the compression, where 1 means run-length coding and 3 bit fields.
    rle[30] = 1;
    packed[28] = 24;
    packed[30] = 3;
    std::vector<uint32_t> two = {0x102030, 0x405060};
    const struct {
        const char *what;
        fx::bytes b;
    } cases[] = {
        {"16-bit", file(layout(16, false))},
        {"12-byte header", file(layout(24, false, 12))},
        {"other masks", file(other_masks)},
        {"alpha mask of 7 bits", file(odd_alpha)},
        {"pixels after a gap", file(gap)},
        {"height 0", flat},
        {"width 0", narrow},
        {"last row's padding missing", short_row},
        {"run-length coded", rle},
        {"24-bit bit fields", packed},
        {"header only", fx::bytes(plain.begin(), plain.begin() + 54)},
        {"short", fx::bytes(plain.begin(), plain.begin() + 30)},
    };
    // The last two cases end right after the 54 header bytes and in the middle of the info header.
    for (auto &c : cases)
        EXPECT_FALSE(check(dir, c.b, c.what)) << c.what;
    // This one cannot use the noise picture: bmp_file throws for colours missing from the palette,
    // so the picture is filled with the first of the two entries.
    EXPECT_FALSE(check(dir, fx::bmp_file(fx::solid(3, 2, 0x10, 0x20, 0x30), layout(1, false), two), "1-bit"));
}

}  // namespace
