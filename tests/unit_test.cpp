// The library's internal routines, in the objects the libraries are made
// of.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "angle.h"
#include "decode.h"
#include "encode.h"
#include "files.h"
#include "fixtures.h"
#include "formats.h"
#include "input.h"
#include "kernel_masks.h"
#include "quilm.h"
#include "transform.h"

// Huge requests below must come back as null, not abort the sanitizer.
extern "C" __attribute__((used)) const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}

using namespace quilm;

namespace {

TEST(DetectFormat, LeadingBytesOnly)
{
    const struct {
        fx::bytes b;
        int format;
    } cases[] = {
        {{}, FORMAT_UNKNOWN},
        {{0xFF}, FORMAT_UNKNOWN},
        {{0xFF, 0xD8}, FORMAT_JPEG},
        {{0xFF, 0xD9, 0xFF}, FORMAT_UNKNOWN},
        {{0x89, 'P', 'N', 'G', 13, 10, 26}, FORMAT_UNKNOWN},
        {{0x89, 'P', 'N', 'G', 0, 0, 0, 0}, FORMAT_PNG},
        {{0x89, 'P', 'N', 'X', 0, 0, 0, 0}, FORMAT_UNKNOWN},
        {{'B', 'M'}, FORMAT_BMP},
        {{'B', 'M', 0xFF, 0xFF}, FORMAT_BMP},
        {{'B', 'A'}, FORMAT_UNKNOWN},
        {{'G', 'I', 'F', '8', '9', 'a', 0, 0}, FORMAT_UNKNOWN},
    };
    for (auto &c : cases)
        EXPECT_EQ(detect_format(c.b.data(), c.b.size()), c.format) << c.b.size() << " bytes";
}

TEST(FormatFromPath, ExtensionAfterTheLastDotElseTheDefault)
{
    const struct {
        const char *path;
        int format;
    } cases[] = {
        {"a.jpg", FORMAT_JPEG},       {"a.JPG", FORMAT_JPEG},     {"a.Jpeg", FORMAT_JPEG},
        {"a.png", FORMAT_PNG},        {"a.PNG", FORMAT_PNG},      {"a.bmp", FORMAT_BMP},
        {"dir/.png", FORMAT_PNG},     {"noext", FORMAT_BMP},      {"a.", FORMAT_BMP},
        {"a.tif", FORMAT_BMP},        {"a.jpgx", FORMAT_BMP},     {"a.jp", FORMAT_BMP},
        {"d.png/file", FORMAT_BMP},   {"a.png.tmp", FORMAT_BMP},  {"a.b.PnG", FORMAT_PNG},
    };
    for (auto &c : cases)
        EXPECT_EQ(format_from_path(c.path, FORMAT_BMP), c.format) << c.path;
}

TEST(InputFile, RegularFilesOnlyReadThroughOneOpenFile)
{
    fx::temp_dir dir;
    input_file in;
    EXPECT_EQ(input_open(&in, dir.path.c_str(), 16), 0);
    EXPECT_EQ(input_open(&in, (dir / "missing").c_str(), 16), 0);
    fx::write_file(dir / "empty", {});
    EXPECT_EQ(input_open(&in, (dir / "empty").c_str(), 16), 0);
    // Three bytes held of five; the rest comes from the open file even
    // once another file has taken its name.
    const std::string five = dir / "five";
    fx::write_file(five, {1, 2, 3, 4, 5});
    ASSERT_EQ(input_open(&in, five.c_str(), 3), 1);
    EXPECT_EQ(in.size, 5u);
    EXPECT_EQ(in.held, 3u);
    fx::write_file(dir / "other", {9, 9, 9, 9, 9, 9});
    ASSERT_EQ(rename((dir / "other").c_str(), five.c_str()), 0);
    unsigned char b[8] = {0};
    EXPECT_EQ(input_read(&in, 2, b, 8), 3u);
    EXPECT_EQ(b[0], 3);
    EXPECT_EQ(b[2], 5);
    ASSERT_EQ(input_hold_all(&in), 1);
    EXPECT_EQ(in.held, 5u);
    EXPECT_EQ(in.bytes[4], 5);
    input_close(&in);
}

// A view of the picture's pixels; the routines under test only read them.
raster as_raster(const fx::image &img)
{
    return raster{img.w, img.h, const_cast<unsigned char *>(img.px.data())};
}

fx::image take(raster r)
{
    fx::image img;
    img.w = r.width;
    img.h = r.height;
    img.px.assign(r.pixels, r.pixels + (size_t)r.width * r.height * 4);
    free(r.pixels);
    return img;
}

fx::image placed(const fx::image &img, pix_placement p)
{
    raster in = as_raster(img), out = {};
    EXPECT_EQ(pix_place(&in, p, &out), 1);
    return take(out);
}

const pix_placement all_placements[] = {PIX_TURN_90,  PIX_TURN_180,  PIX_TURN_270,  PIX_FLIP_H,
                                        PIX_FLIP_V,   PIX_TRANSPOSE, PIX_TRANSVERSE};

TEST(PixelTransforms, AllSevenPlacementsOfThreeByTwo)
{
    // Rows (a b c) and (d e f); expected output rows by letter.
    const struct {
        pix_placement p;
        const char *rows;
    } table[] = {
        {PIX_TURN_90, "cf/be/ad"},   {PIX_TURN_180, "fed/cba"},  {PIX_TURN_270, "da/eb/fc"},
        {PIX_FLIP_H, "cba/fed"},     {PIX_FLIP_V, "def/abc"},    {PIX_TRANSPOSE, "ad/be/cf"},
        {PIX_TRANSVERSE, "fc/eb/da"},
    };
    for (auto &t : table)
        EXPECT_EQ(placed(fx::pattern(3, 2), t.p), fx::from_letters(t.rows)) << t.rows;
}

TEST(PixelTransforms, OnePixelAndRoundTrips)
{
    fx::image one = fx::pattern(1, 1);
    for (pix_placement p : all_placements)
        EXPECT_EQ(placed(one, p), one);
    const fx::image src = fx::pattern(11, 6);
    fx::image r = src;
    for (int i = 0; i < 4; i++)
        r = placed(r, PIX_TURN_90);
    EXPECT_EQ(r, src);
    EXPECT_EQ(placed(placed(src, PIX_TURN_90), PIX_TURN_270), src);
    for (pix_placement p : {PIX_FLIP_H, PIX_FLIP_V, PIX_TRANSPOSE, PIX_TRANSVERSE})
        EXPECT_EQ(placed(placed(src, p), p), src);
}

// Noise in every byte, alpha included, so that any pixel out of place or
// any component off by one shows.
fx::image noise(int w, int h, uint32_t seed)
{
    fx::image img;
    img.w = w;
    img.h = h;
    img.px.resize((size_t)w * h * 4);
    for (unsigned char &b : img.px) {
        seed = seed * 1664525u + 1013904223u;
        b = (unsigned char)(seed >> 24);
    }
    return img;
}

TEST(PixelTransforms, BlockedKernelsAtSizesThatCutBlocksAndTiles)
{
    // The turns work in 4 x 4 blocks inside 64 x 64 tiles: sizes below,
    // at and just past those, against the independent placements.
    const struct {
        pix_placement step;
        fx::placement p;
    } all[] = {
        {PIX_TURN_90, fx::TURN90},      {PIX_TURN_180, fx::TURN180},   {PIX_TURN_270, fx::TURN270},
        {PIX_FLIP_H, fx::FLIP_H},       {PIX_FLIP_V, fx::FLIP_V},      {PIX_TRANSPOSE, fx::TRANSPOSE},
        {PIX_TRANSVERSE, fx::TRANSVERSE},
    };
    const int sizes[][2] = {{1, 9}, {9, 1}, {2, 3}, {4, 4}, {5, 7}, {8, 3},
                            {64, 64}, {65, 63}, {67, 130}, {131, 66}};
    for (auto &sz : sizes) {
        const fx::image src = noise(sz[0], sz[1], (uint32_t)(sz[0] * 1000 + sz[1]));
        for_each_kernel_mask([&](unsigned m) {
            for (auto &t : all)
                EXPECT_EQ(placed(src, t.step), fx::place(src, t.p))
                    << sz[0] << "x" << sz[1] << " placement " << t.p << ", " << mask_name(m);
        });
    }
}

TEST(PlacedRows, StripsInAnyOrderAreThePlacedRaster)
{
    // An encoder may ask for strips of any height, top down or bottom up,
    // and again; each must be the placed raster's rows.
    const int sizes[][2] = {{1, 1}, {3, 2}, {17, 5}, {5, 40}, {70, 33}};
    for (auto &sz : sizes) {
        const fx::image src = noise(sz[0], sz[1], (uint32_t)(sz[0] * 31 + sz[1]));
        raster in = as_raster(src);
        for (pix_placement p : {PIX_AS_IS, PIX_TURN_90, PIX_TURN_180, PIX_TURN_270, PIX_FLIP_H,
                                PIX_FLIP_V, PIX_TRANSPOSE, PIX_TRANSVERSE}) {
            const fx::image want = p == PIX_AS_IS ? src : placed(src, p);
            placed_rows r;
            ASSERT_EQ(placed_rows_open(&r, &in, p), 1);
            ASSERT_EQ(r.rows.width, want.w);
            ASSERT_EQ(r.rows.height, want.h);
            const size_t stride = (size_t)want.w * 4;
            auto check = [&](int y, int n) {
                const unsigned char *got = r.rows.rows(&r.rows, y, n);
                EXPECT_EQ(memcmp(got, want.at(0, y), stride * n), 0)
                    << sz[0] << "x" << sz[1] << " placement " << p << " rows " << y << "+" << n;
            };
            for (int y = 0; y < want.h; y += 8)
                check(y, want.h - y < 8 ? want.h - y : 8);
            for (int end = want.h; end > 0; end -= row_source_max_rows) {
                const int n = end < row_source_max_rows ? end : row_source_max_rows;
                check(end - n, n);
            }
            check(want.h - 1, 1);
            check(0, 1);
            placed_rows_close(&r);
        }
    }
}

// The canvas computed pixel by pixel: the position, the four range tests
// and the scalar sample, exactly as the per-pixel formula reads.
fx::image canvas_by_pixel(const fx::image &img, float degrees, const unsigned char bg[4])
{
    raster src = as_raster(img);
    const angle_frame f = angle_geometry(img.w, img.h, degrees);
    fx::image out;
    out.w = f.width;
    out.h = f.height;
    out.px.resize((size_t)out.w * out.h * 4);
    const double u_max = (img.w - 1) + 0.5, v_max = (img.h - 1) + 0.5;
    for (int j = 0; j < out.h; j++)
        for (int i = 0; i < out.w; i++) {
            const double u = ((f.c * (i + 0.5) + f.s * (j + 0.5)) + f.bx) - 0.5;
            const double v = (((-f.s) * (i + 0.5) + f.c * (j + 0.5)) + f.by) - 0.5;
            if (u < -0.5 || u > u_max || v < -0.5 || v > v_max)
                memcpy(out.at(i, j), bg, 4);
            else
                sample_bilinear(&src, u, v, out.at(i, j));
        }
    return out;
}

TEST(AngleCanvas, RowRunsAndVectorSamplesMatchThePerPixelFormula)
{
    const unsigned char bg[4] = {7, 200, 99, 255};
    const int sizes[][2] = {{1, 1}, {1, 6}, {6, 1}, {2, 2}, {3, 7}, {5, 4}, {40, 23}, {100, 50}};
    const float angles[] = {0.0f,   1e-4f,  0.5f,    10.0f,   30.0f,  45.0f,  60.0f, 89.999f,
                            90.0f,  90.01f, 135.0f,  179.99f, 180.0f, 200.5f, 270.0f, 300.7f,
                            359.9f, -17.3f, -90.0f,  1e9f};
    for (auto &sz : sizes) {
        const fx::image img = noise(sz[0], sz[1], (uint32_t)(sz[0] * 77 + sz[1]));
        for (float a : angles) {
            raster src = as_raster(img), canvas = {};
            ASSERT_EQ(angle_canvas(&src, a, bg, &canvas), 1);
            EXPECT_EQ(take(canvas), canvas_by_pixel(img, a, bg))
                << sz[0] << "x" << sz[1] << " at " << a << " degrees";
        }
    }
}

bool from_five(const void *, int i) { return i >= 5; }
bool below_eight(const void *, int i) { return i < 8; }
bool never(const void *, int) { return false; }

TEST(AngleCanvas, RunEndsFoundFromAnyGuess)
{
    // The guess only shortens the walk: too low, too high, far off or NaN,
    // the exact end of the run comes out.
    const double guesses[] = {0, 2, 5, 8, 9, 1e9, -1e9, NAN};
    for (double g : guesses) {
        int lo = 0, hi = 10;
        angle_narrow(10, g, from_five, nullptr, &lo, &hi);
        angle_narrow(10, g, below_eight, nullptr, &lo, &hi);
        EXPECT_EQ(lo, 5) << g;
        EXPECT_EQ(hi, 8) << g;
        int none_lo = 0, none_hi = 10;
        angle_narrow(10, g, never, nullptr, &none_lo, &none_hi);
        EXPECT_GE(none_lo, none_hi) << g;
    }
}

TEST(OutOfMemory, TransformsAndCanvasReportIt)
{
    // A record whose size no allocation can hold; its pixels are never read.
    unsigned char one[4] = {0};
    const raster huge = {1 << 30, 1 << 30, one};
    for (pix_placement p : all_placements) {
        quilm_cleanup();
        raster out = {};
        EXPECT_EQ(pix_place(&huge, p, &out), 0);
        EXPECT_STREQ(quilm_last_error(), "out of memory");
        EXPECT_EQ(out.pixels, nullptr);
    }
    const raster wide = {1 << 24, 1 << 24, one};
    const unsigned char bg[4] = {0, 0, 0, 255};
    raster canvas = {};
    quilm_cleanup();
    EXPECT_EQ(angle_canvas(&wide, 45.0f, bg, &canvas), 0);
    EXPECT_STREQ(quilm_last_error(), "out of memory");
}

TEST(EncoderLimits, WhatTheWritersCanHold)
{
    // Each case stands for a limit of the writers' own arithmetic, well
    // inside or well past it:
    //  - JPEG stores each side in 16 bits, and forms the offset of every
    //    pixel it reads, up to w * h * 4 - 4, in an int;
    //  - PNG allocates its filtered rows, (w * 4 + 1) * h bytes, in an
    //    int; sums a row's filter cost, up to 128 a byte, in an int; and
    //    grows its deflate output only up to 1610612735 bytes, which
    //    incompressible rows (9 bits a byte) must fit;
    //  - BMP writes the file's size, 54 + 68 + w * h * 4, in an int.
    const struct {
        int w, h, format, ok;
        const char *why;
    } cases[] = {
        {65535, 1, FORMAT_JPEG, 1, "widest side"},
        {65536, 1, FORMAT_JPEG, 0, "side past 16 bits"},
        {1, 65536, FORMAT_JPEG, 0, "side past 16 bits"},
        {16384, 32767, FORMAT_JPEG, 1, "offsets fit an int"},
        {32768, 16385, FORMAT_JPEG, 0, "offsets past an int"},
        {16384, 16384, FORMAT_PNG, 1, "a 1 GiB raster deflates within the buffer"},
        {1000, 536738, FORMAT_PNG, 0, "filtered rows past an int"},
        {20000, 20000, FORMAT_PNG, 0, "incompressible output past the buffer"},
        {4194303, 1, FORMAT_PNG, 1, "row cost fits an int"},
        {4194304, 1, FORMAT_PNG, 0, "row cost past an int"},
        {23170, 23170, FORMAT_BMP, 1, "file size fits an int"},
        {46341, 11586, FORMAT_BMP, 0, "file size past an int"},
        {1, 1, FORMAT_BMP, 1, "one pixel"},
        {0, 5, FORMAT_PNG, 0, "no pixels"},
    };
    for (auto &c : cases)
        EXPECT_EQ(encoder_can_hold(c.w, c.h, c.format), c.ok)
            << c.w << "x" << c.h << " as " << c.format << ": " << c.why;
}

TEST(OutputSink, PatchesWhatARegularFileHoldsAndSaysWhenItCannot)
{
    fx::temp_dir dir;
    const std::string path = dir / "out.bin";
    // Gathered or not, a patch lands over bytes written before, and the
    // next write goes on at the end.
    for (int buffered = 0; buffered < 2; buffered++) {
        sink s;
        ASSERT_EQ(sink_open(&s, path.c_str(), 0, buffered), 1);
        const byte_sink out = sink_bytes(&s);
        ASSERT_NE(out.patch, nullptr);
        out.write(out.context, "abcdef", 6);
        out.patch(out.context, 1, "XY", 2);
        out.write(out.context, "gh", 2);
        out.patch(out.context, 7, "!", 1);
        ASSERT_EQ(sink_close(&s, 1), 1);
        EXPECT_EQ(fx::read_file(path), fx::bytes({'a', 'X', 'Y', 'd', 'e', 'f', 'g', '!'})) << buffered;
    }
    // A device cannot be patched, nor can a pipe: the sink offers none.
    {
        sink s;
        ASSERT_EQ(sink_open(&s, "/dev/null", 0, 0), 1);
        EXPECT_EQ(sink_bytes(&s).patch, nullptr);
        EXPECT_EQ(sink_close(&s, 1), 1);
    }
    // A patch that fails (here the file has become a pipe under the
    // stream, where no seek works) fails the output.
    {
        sink s;
        ASSERT_EQ(sink_open(&s, path.c_str(), 0, 0), 1);
        const byte_sink out = sink_bytes(&s);
        out.write(out.context, "abcdef", 6);
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        ASSERT_EQ(fflush(s.fp), 0);
        ASSERT_GE(dup2(ends[1], fileno(s.fp)), 0);
        out.patch(out.context, 1, "XY", 2);
        out.write(out.context, "gh", 2);
        EXPECT_EQ(sink_close(&s, 1), 0);
        EXPECT_EQ(quilm_last_error(), "failed to write output: " + path);
        close(ends[0]);
        close(ends[1]);
    }
}

TEST(Background, ComponentsClampedAlphaOpaque)
{
    unsigned char px[4];
    background_pixel(300, -5, 128, px);
    EXPECT_EQ(px[0], 255);
    EXPECT_EQ(px[1], 0);
    EXPECT_EQ(px[2], 128);
    EXPECT_EQ(px[3], 255);
}

}  // namespace
