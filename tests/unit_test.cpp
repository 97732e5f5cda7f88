// The main unit's internal routines, compiled into this test.
#include "../src/quilm.cpp"

#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"

// Huge requests below must come back as null, not abort the sanitizer.
extern "C" __attribute__((used)) const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}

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

TEST(ReadFile, WholeRegularFilesOnly)
{
    fx::temp_dir dir;
    size_t length = 0;
    EXPECT_EQ(read_file(dir.path.c_str(), &length), nullptr);
    fx::write_file(dir / "empty", {});
    EXPECT_EQ(read_file((dir / "empty").c_str(), &length), nullptr);
    EXPECT_EQ(length, 0u);
    fx::write_file(dir / "three", {1, 2, 3});
    unsigned char *b = read_file((dir / "three").c_str(), &length);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(b[2], 3);
    free(b);
}

TEST(DecodeImage, FileThatCannotBeOpened)
{
    raster r = {};
    s_err[0] = 0;
    EXPECT_EQ(decode_image("/nonexistent/a.png", FORMAT_PNG, &r), 0);
    EXPECT_STREQ(s_err, "cannot decode image: /nonexistent/a.png (can't fopen)");
    EXPECT_EQ(r.pixels, nullptr);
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

TEST(PixelTransforms, AllSevenPlacementsOfThreeByTwo)
{
    // Rows (a b c) and (d e f); expected output rows by letter.
    fx::image src = fx::pattern(3, 2);
    auto letters = [&](const char *rows) {
        fx::image out;
        out.h = 1;
        for (const char *p = rows; *p; p++) {
            if (*p == '/') {
                out.h++;
                continue;
            }
            int n = *p - 'a';
            const unsigned char *px = src.at(n % 3, n / 3);
            out.px.insert(out.px.end(), px, px + 4);
        }
        out.w = (int)(out.px.size() / 4 / out.h);
        return out;
    };
    const struct {
        pix_step step;
        const char *rows;
    } table[] = {
        {{pix_fixed, 0}, "abc/def"},        {{pix_fixed, 90}, "cf/be/ad"},
        {{pix_fixed, 180}, "fed/cba"},      {{pix_fixed, 270}, "da/eb/fc"},
        {{pix_flip, 0}, "cba/fed"},         {{pix_flip, 1}, "def/abc"},
        {{pix_transpose, 1}, "ad/be/cf"},   {{pix_transpose, 2}, "fc/eb/da"},
    };
    for (auto &t : table) {
        raster in = as_raster(src), out = {};
        ASSERT_EQ(t.step.fn(&in, t.step.arg, &out), 1);
        EXPECT_EQ(take(out), letters(t.rows)) << t.rows;
    }
}

TEST(PixelTransforms, OnePixelAndRoundTrips)
{
    const pix_step all[] = {{pix_fixed, 90}, {pix_fixed, 180}, {pix_fixed, 270}, {pix_flip, 0},
                            {pix_flip, 1},   {pix_transpose, 1}, {pix_transpose, 2}};
    auto apply = [](pix_step s, fx::image img) {
        raster in = as_raster(img), out = {};
        EXPECT_EQ(s.fn(&in, s.arg, &out), 1);
        return take(out);
    };
    fx::image one = fx::pattern(1, 1);
    for (pix_step s : all)
        EXPECT_EQ(apply(s, one), one);
    const fx::image src = fx::pattern(11, 6);
    fx::image r = src;
    for (int i = 0; i < 4; i++)
        r = apply({pix_fixed, 90}, r);
    EXPECT_EQ(r, src);
    EXPECT_EQ(apply({pix_fixed, 270}, apply({pix_fixed, 90}, src)), src);
    for (pix_step s : {pix_step{pix_flip, 0}, pix_step{pix_flip, 1}, pix_step{pix_transpose, 1},
                       pix_step{pix_transpose, 2}})
        EXPECT_EQ(apply(s, apply(s, src)), src);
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
        pix_step step;
        fx::placement p;
    } all[] = {
        {{pix_fixed, 90}, fx::TURN90},      {{pix_fixed, 180}, fx::TURN180},
        {{pix_fixed, 270}, fx::TURN270},    {{pix_flip, 0}, fx::FLIP_H},
        {{pix_flip, 1}, fx::FLIP_V},        {{pix_transpose, 1}, fx::TRANSPOSE},
        {{pix_transpose, 2}, fx::TRANSVERSE},
    };
    const int sizes[][2] = {{1, 9}, {9, 1}, {2, 3}, {4, 4}, {5, 7}, {8, 3},
                            {64, 64}, {65, 63}, {67, 130}, {131, 66}};
    for (auto &sz : sizes) {
        const fx::image src = noise(sz[0], sz[1], (uint32_t)(sz[0] * 1000 + sz[1]));
        for (auto &t : all) {
            raster in = as_raster(src), out = {};
            ASSERT_EQ(t.step.fn(&in, t.step.arg, &out), 1);
            EXPECT_EQ(take(out), fx::place(src, t.p)) << sz[0] << "x" << sz[1] << " placement " << t.p;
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

TEST(AngleCanvas, RunEndsFoundFromAnyGuess)
{
    // The guess only shortens the walk: too low, too high, far off or NaN,
    // the exact end of the run comes out.
    const double guesses[] = {0, 2, 5, 8, 9, 1e9, -1e9, NAN};
    for (double g : guesses) {
        int lo = 0, hi = 10;
        angle_narrow(10, g, [](int i) { return i >= 5; }, &lo, &hi);
        angle_narrow(10, g, [](int i) { return i < 8; }, &lo, &hi);
        EXPECT_EQ(lo, 5) << g;
        EXPECT_EQ(hi, 8) << g;
        int none_lo = 0, none_hi = 10;
        angle_narrow(10, g, [](int) { return false; }, &none_lo, &none_hi);
        EXPECT_GE(none_lo, none_hi) << g;
    }
}

TEST(OutOfMemory, TransformsAndCanvasReportIt)
{
    // A record whose size no allocation can hold; its pixels are never read.
    unsigned char one[4] = {0};
    const raster huge = {1 << 30, 1 << 30, one};
    const pix_step all[] = {{pix_fixed, 0},   {pix_fixed, 90},   {pix_fixed, 270},
                            {pix_flip, 1},    {pix_transpose, 1}};
    for (pix_step s : all) {
        s_err[0] = 0;
        raster out = {};
        EXPECT_EQ(s.fn(&huge, s.arg, &out), 0);
        EXPECT_STREQ(s_err, "out of memory");
        EXPECT_EQ(out.pixels, nullptr);
    }
    const raster wide = {1 << 24, 1 << 24, one};
    const unsigned char bg[4] = {0, 0, 0, 255};
    raster canvas = {};
    s_err[0] = 0;
    EXPECT_EQ(angle_canvas(&wide, 45.0f, bg, &canvas), 0);
    EXPECT_STREQ(s_err, "out of memory");
}

TEST(EncoderLimits, WhatTheWritersCanHold)
{
    const struct {
        int w, h, format, ok;
    } cases[] = {
        {65535, 1, FORMAT_JPEG, 1},        {65536, 1, FORMAT_JPEG, 0},
        {1, 65536, FORMAT_JPEG, 0},        {23170, 23170, FORMAT_JPEG, 1},
        {23171, 23171, FORMAT_JPEG, 0},    {4194303, 1, FORMAT_PNG, 1},
        {4194304, 1, FORMAT_PNG, 0},       {20000, 17895, FORMAT_PNG, 1},
        {20000, 17896, FORMAT_PNG, 0},     {23170, 23170, FORMAT_BMP, 1},
        {46341, 11586, FORMAT_BMP, 0},     {1, 1, FORMAT_BMP, 1},
    };
    for (auto &c : cases)
        EXPECT_EQ(encoder_can_hold(c.w, c.h, c.format), c.ok) << c.w << "x" << c.h << " as " << c.format;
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
