// Quarter turns and mirrors of pixels, through the operations on PNG files.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fixtures.h"
#include "quilm.h"

namespace {

using op_fn = std::function<int(const char *, const char *)>;

// Binding the angle gives the turns the two-path shape of op_fn, so they can share a table with
// the flips.
int turn90(const char *i, const char *o) { return quilm_fixed(i, o, 90); }
int turn180(const char *i, const char *o) { return quilm_fixed(i, o, 180); }
int turn270(const char *i, const char *o) { return quilm_fixed(i, o, 270); }

// The source of width 3 and height 2 with rows (a b c) and (d e f).
fx::image letters()
{
    return fx::pattern(3, 2);
}

// Runs an operation from file to file and decodes the result. Each apply takes a new step number,
// so chained calls in a test never reuse a file name.
struct TransformTest : ::testing::Test {
    fx::temp_dir dir;
    int step = 0;

    fx::image apply(const op_fn &op, const fx::image &src)
    {
        const std::string in = dir / ("in" + std::to_string(step) + ".png");
        // The increment belongs here, after the input's name is built, so both names carry the
        // same number.
        const std::string out = dir / ("out" + std::to_string(step++) + ".png");
        fx::write_png(in, src);
        EXPECT_EQ(op(in.c_str(), out.c_str()), 1) << quilm_last_error();
        return fx::decode(out);
    }
};

TEST_F(TransformTest, EveryOperationPlacesTheSixPixels)
{
    // Rows run from top to bottom. The 90 degree turn is counter-clockwise: the right column c, f
    // of abc/def becomes the top row.
    const std::pair<op_fn, const char *> table[] = {
        {turn90, "cf/be/ad"},
        {turn180, "fed/cba"},
        {turn270, "da/eb/fc"},
        {quilm_flip_h, "cba/fed"},
        {quilm_flip_v, "def/abc"},
    };
    for (auto &[op, rows] : table)
        EXPECT_EQ(apply(op, letters()), fx::from_letters(rows)) << rows;
}

TEST_F(TransformTest, AlphaTravelsWithItsPixel)
{
    // b is the transparent pixel; a quarter turn puts it in the middle row.
    fx::image r = apply(turn90, letters());
    EXPECT_EQ(r.at(0, 1)[3], 0);
    EXPECT_EQ(r.at(0, 0)[3], 255);
}

TEST_F(TransformTest, OnePixelComesOutUnchanged)
{
    const fx::image one = fx::pattern(1, 1);
    for (const op_fn &op : {op_fn(turn90), op_fn(turn180), op_fn(turn270), op_fn(quilm_flip_h),
                            op_fn(quilm_flip_v)})
        EXPECT_EQ(apply(op, one), one);
}

TEST_F(TransformTest, RoundTripsGiveTheSourceBack)
{
    // Unequal sides make each quarter turn swap 7 x 4 and 4 x 7. These round trips would also hold
    // if both turns went the other way; the table of six pixels fixes the direction.
    const fx::image src = fx::pattern(7, 4);
    fx::image r = src;
    for (int i = 0; i < 4; i++)
        r = apply(turn90, r);
    EXPECT_EQ(r, src);
    EXPECT_EQ(apply(turn270, apply(turn90, src)), src);
    EXPECT_EQ(apply(quilm_flip_h, apply(quilm_flip_h, src)), src);
    EXPECT_EQ(apply(quilm_flip_v, apply(quilm_flip_v, src)), src);
}

}  // namespace
