// Rotation by any angle onto an enlarged canvas.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>

#include "fixtures.h"
#include "quilm.h"

namespace {

struct AngleTest : ::testing::Test {
    fx::temp_dir dir;
    std::string in = dir / "in.png", out = dir / "out.png";

    // The source written as PNG, turned, and the PNG result decoded.
    fx::image turn(const fx::image &src, float degrees, int r = 9, int g = 8, int b = 7)
    {
        fx::write_png(in, src);
        EXPECT_EQ(quilm_angle(in.c_str(), out.c_str(), degrees, r, g, b), 1) << quilm_last_error();
        EXPECT_STREQ(quilm_last_error(), "");
        return fx::decode(out);
    }
};

struct CanvasCase {
    int w, h;
    float degrees;
    int cw, ch;
};

TEST_F(AngleTest, CanvasIsTheWholePixelBoxAroundTheTurnedPicture)
{
    const CanvasCase cases[] = {
        {100, 50, 90, 50, 100},  {100, 50, -90, 50, 100}, {100, 50, 45, 108, 108},
        {100, 50, 30, 112, 94},  {101, 50, 90, 51, 102},  {640, 480, 10, 714, 584},
    };
    for (const CanvasCase &c : cases) {
        fx::image r = turn(fx::smooth(c.w, c.h), c.degrees);
        EXPECT_EQ(r.w, c.cw) << c.w << "x" << c.h << " at " << c.degrees;
        EXPECT_EQ(r.h, c.ch) << c.w << "x" << c.h << " at " << c.degrees;
    }
}

TEST_F(AngleTest, WholeTurnsGiveTheSourceBack)
{
    const fx::image src = fx::pattern(7, 5);
    for (float d : {0.0f, 360.0f, 720.0f, -360.0f})
        EXPECT_EQ(turn(src, d), src) << d;
}

TEST_F(AngleTest, QuarterAndHalfTurnsMovePixelsExactly)
{
    // 100 x 50 at 90: w - h even, every canvas pixel one source pixel and
    // the top-left one the source's top-right.
    const fx::image wide = fx::pattern(100, 50);
    fx::image r = turn(wide, 90);
    EXPECT_EQ(r, fx::place(wide, fx::TURN90));
    EXPECT_EQ(0, memcmp(r.at(0, 0), wide.at(99, 0), 4));
    EXPECT_EQ(turn(wide, 270), fx::place(wide, fx::TURN270));
    // A half turn is exact whatever the size.
    for (const fx::image &src : {fx::pattern(5, 4), fx::pattern(4, 4), fx::pattern(1, 3)})
        EXPECT_EQ(turn(src, 180), fx::place(src, fx::TURN180)) << fx::describe(src);
}

TEST_F(AngleTest, EquivalentAnglesGiveTheSamePixels)
{
    const fx::image src = fx::pattern(9, 6);
    const std::pair<float, float> same[] = {{90, 450}, {-90, 270}, {1e9f, 280}, {-30, 330}};
    for (auto [a, b] : same)
        EXPECT_EQ(turn(src, a), turn(src, b)) << a << " vs " << b;
}

// The expected value where the sample falls between pixels: the mean of
// the 2 x 2 block (a pair repeated where it falls on a row or column),
// rounded half up.
unsigned char mean4(const fx::image &s, int x0, int x1, int y0, int y1, int k)
{
    int sum = s.at(x0, y0)[k] + s.at(x1, y0)[k] + s.at(x0, y1)[k] + s.at(x1, y1)[k];
    return (unsigned char)((sum + 2) / 4);
}

// The two pixels nearest to a position halfway between pixel centres,
// clamped to 0..n-1.
std::pair<int, int> between(double t, int n)
{
    int a = (int)floor(t), b = a + 1;
    auto clamp = [n](int i) { return i < 0 ? 0 : i > n - 1 ? n - 1 : i; };
    return {clamp(a), clamp(b)};
}

TEST_F(AngleTest, OddDifferenceQuarterTurnSamplesBetweenPixels)
{
    // 5 x 4 at 90: canvas 5 x 6, sample positions half a pixel off the grid,
    // the outermost ones exactly on the picture's edge (still sampled).
    const fx::image src = fx::pattern(5, 4);
    fx::image r = turn(src, 90, 200, 200, 200);
    ASSERT_EQ(r.w, 5);
    ASSERT_EQ(r.h, 6);
    for (int j = 0; j < 6; j++)
        for (int i = 0; i < 5; i++) {
            // Canvas row j samples source column 4.5 - j, canvas column i
            // source row i - 0.5.
            auto [x0, x1] = between(4.5 - j, 5);
            auto [y0, y1] = between(i - 0.5, 4);
            for (int k = 0; k < 4; k++)
                ASSERT_EQ(r.at(i, j)[k], mean4(src, x0, x1, y0, y1, k))
                    << "pixel " << i << "," << j << " channel " << k;
        }
    // The corners are the source's corners.
    EXPECT_EQ(0, memcmp(r.at(0, 0), src.at(4, 0), 4));
    EXPECT_EQ(0, memcmp(r.at(4, 5), src.at(0, 3), 4));
}

TEST_F(AngleTest, OnePixelWideOrHighRepeatsItsOnlyColumnOrRow)
{
    // 1 x 4 at 90: canvas 5 x 2; both canvas rows read the single column.
    const fx::image column = fx::pattern(1, 4);
    fx::image r = turn(column, 90);
    ASSERT_EQ(r.w, 5);
    ASSERT_EQ(r.h, 2);
    for (int j = 0; j < 2; j++)
        for (int i = 0; i < 5; i++) {
            auto [y0, y1] = between(i - 0.5, 4);
            for (int k = 0; k < 4; k++)
                ASSERT_EQ(r.at(i, j)[k], mean4(column, 0, 0, y0, y1, k)) << i << "," << j;
        }
    // Even differences map pixel for pixel.
    const fx::image row = fx::pattern(5, 1);
    EXPECT_EQ(turn(row, 270), fx::place(row, fx::TURN270));
    // At other angles a one-colour row or column gives that colour exactly
    // wherever it is sampled, so that any read outside the source shows.
    for (auto [src, degrees] : {std::pair{fx::solid(5, 1, 200, 100, 50), 33.0f},
                                std::pair{fx::solid(1, 4, 200, 100, 50), -71.0f}}) {
        const fx::image t = turn(src, degrees);
        const unsigned char picture[4] = {200, 100, 50, 255}, ground[4] = {9, 8, 7, 255};
        int sampled = 0;
        for (int j = 0; j < t.h; j++)
            for (int i = 0; i < t.w; i++) {
                const bool is_picture = memcmp(t.at(i, j), picture, 4) == 0;
                sampled += is_picture;
                ASSERT_TRUE(is_picture || memcmp(t.at(i, j), ground, 4) == 0)
                    << src.w << "x" << src.h << " at " << degrees << ", pixel " << i << "," << j;
            }
        EXPECT_GE(sampled, 4) << src.w << "x" << src.h << " at " << degrees;
    }
    // One pixel at 45 spans -0.207..1.207 each way: a 3 x 3 canvas.
    fx::image dot = turn(fx::pattern(1, 1), 45);
    EXPECT_EQ(dot.w, 3);
    EXPECT_EQ(dot.h, 3);
}

TEST_F(AngleTest, CornersOutsideThePictureTakeTheClampedBackground)
{
    fx::image r = turn(fx::smooth(100, 50), 45, 300, -5, 128);
    ASSERT_EQ(r.w, 108);
    ASSERT_EQ(r.h, 108);
    const unsigned char bg[4] = {255, 0, 128, 255};
    for (auto [x, y] : {std::pair{0, 0}, {107, 0}, {0, 107}, {107, 107}})
        EXPECT_EQ(0, memcmp(r.at(x, y), bg, 4)) << x << "," << y;
    EXPECT_NE(0, memcmp(r.at(54, 54), bg, 4));
}

TEST_F(AngleTest, AlphaIsInterpolatedInsideAndBackgroundIsOpaque)
{
    // Left half transparent, right half opaque.
    fx::image src = fx::solid(20, 10, 10, 200, 30, 255);
    for (int y = 0; y < 10; y++)
        for (int x = 0; x < 10; x++)
            src.at(x, y)[3] = 0;
    fx::image r = turn(src, 30);
    bool transparent = false, between = false;
    for (size_t i = 3; i < r.px.size(); i += 4) {
        transparent |= r.px[i] == 0;
        between |= r.px[i] > 0 && r.px[i] < 255;
    }
    EXPECT_TRUE(transparent);
    EXPECT_TRUE(between);
    EXPECT_EQ(r.at(0, 0)[3], 255);
    EXPECT_EQ(r.at(r.w - 1, r.h - 1)[3], 255);
}

TEST_F(AngleTest, AngleThatIsNotFiniteIsRefused)
{
    fx::write_png(in, fx::pattern(4, 4));
    const std::pair<float, const char *> cases[] = {
        {NAN, "angle must be finite (got nan)"},
        {INFINITY, "angle must be finite (got inf)"},
        {-INFINITY, "angle must be finite (got -inf)"},
    };
    for (auto [d, msg] : cases) {
        EXPECT_EQ(quilm_angle(in.c_str(), out.c_str(), d, 0, 0, 0), 0);
        EXPECT_STREQ(quilm_last_error(), msg);
    }
    EXPECT_FALSE(fx::exists(out));
}

TEST_F(AngleTest, FailuresLeaveTheirMessage)
{
    const std::string missing = dir / "missing.png", empty = dir / "empty.png",
                      gif = dir / "a.gif", bad_jpeg = dir / "bad.jpg",
                      unwritable = dir / "no-such-dir/out.png";
    fx::write_file(empty, {});
    fx::write_file(gif, {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0});
    fx::write_file(bad_jpeg, {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x02, 0x12, 0x34});
    fx::write_png(in, fx::pattern(4, 4));
    const std::pair<std::string, std::string> cases[] = {
        {missing, "cannot read input file: " + missing},
        {empty, "cannot read input file: " + empty},
        {gif, "unsupported input format: " + gif},
    };
    for (auto &[path, msg] : cases) {
        EXPECT_EQ(quilm_angle(path.c_str(), out.c_str(), 10, 0, 0, 0), 0);
        EXPECT_EQ(quilm_last_error(), msg);
    }
    EXPECT_FALSE(fx::exists(out));

    EXPECT_EQ(quilm_angle(bad_jpeg.c_str(), out.c_str(), 10, 0, 0, 0), 0);
    std::string err = quilm_last_error();
    EXPECT_EQ(err.rfind("cannot decode image: " + bad_jpeg + " (", 0), 0u) << err;
    EXPECT_EQ(err.back(), ')');
    EXPECT_FALSE(fx::exists(out));

    EXPECT_EQ(quilm_angle(in.c_str(), unwritable.c_str(), 10, 0, 0, 0), 0);
    EXPECT_EQ(quilm_last_error(), "failed to write output: " + unwritable);
}

TEST_F(AngleTest, OutputFormatFollowsTheExtensionElseTheInput)
{
    const fx::image src = fx::pattern(6, 4);
    const std::string bmp_in = dir / "in.bmp", no_ext = dir / "result", bmp_out = dir / "r.BMP";
    fx::write_bmp(bmp_in, src);
    ASSERT_EQ(quilm_angle(bmp_in.c_str(), no_ext.c_str(), 180, 0, 0, 0), 1);
    fx::bytes b = fx::read_file(no_ext);
    ASSERT_GE(b.size(), 2u);
    EXPECT_EQ(b[0], 'B');
    EXPECT_EQ(b[1], 'M');
    // A BMP keeps alpha.
    EXPECT_EQ(fx::decode(no_ext), fx::place(src, fx::TURN180));

    fx::write_png(in, src);
    ASSERT_EQ(quilm_angle(in.c_str(), bmp_out.c_str(), 0, 0, 0, 0), 1);
    EXPECT_EQ(fx::read_file(bmp_out)[0], 'B');
    EXPECT_EQ(fx::decode(bmp_out), src);
}

}  // namespace
