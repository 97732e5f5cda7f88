// Reading, recognising, decoding and encoding image files, seen through
// the operations.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fixtures.h"
#include "quilm.h"

namespace {

using op_fn = std::function<int(const char *, const char *)>;

const std::pair<const char *, op_fn> all_ops[] = {
    {"fixed", [](const char *i, const char *o) { return quilm_fixed(i, o, 90); }},
    {"flip_h", quilm_flip_h},
    {"flip_v", quilm_flip_v},
    {"auto_orient", quilm_auto_orient},
    {"angle", [](const char *i, const char *o) { return quilm_angle(i, o, 15, 0, 0, 0); }},
};

struct FilesTest : ::testing::Test {
    fx::temp_dir dir;
};

TEST_F(FilesTest, InputsThatAreNotReadOrNotRecognised)
{
    struct {
        const char *name;
        fx::bytes content;
        const char *message;
    } cases[] = {
        {"empty.jpg", {}, "cannot read input file: "},
        {"one.jpg", {0xFF}, "unsupported input format: "},
        {"ffd9.jpg", {0xFF, 0xD9, 0, 0, 0, 0}, "unsupported input format: "},
        {"short.png", {0x89, 'P', 'N', 'G', 13, 10, 26}, "unsupported input format: "},
        {"gif.png", {'G', 'I', 'F', '8', '7', 'a', 0, 0}, "unsupported input format: "},
        {"tiff.bmp", {'I', 'I', 42, 0, 8, 0, 0, 0}, "unsupported input format: "},
    };
    const std::string out = dir / "out.png";
    for (auto &c : cases) {
        const std::string in = dir / c.name;
        fx::write_file(in, c.content);
        for (auto &[name, op] : all_ops) {
            EXPECT_EQ(op(in.c_str(), out.c_str()), 0) << name << " " << c.name;
            EXPECT_EQ(quilm_last_error(), c.message + in) << name;
        }
    }
    const std::string missing = dir / "missing.png";
    for (auto &[name, op] : all_ops) {
        EXPECT_EQ(op(missing.c_str(), out.c_str()), 0);
        EXPECT_EQ(quilm_last_error(), "cannot read input file: " + missing) << name;
    }
    EXPECT_FALSE(fx::exists(out));
}

TEST_F(FilesTest, RecognisedByLeadingBytesThenHandedToTheDecoder)
{
    // Each passes the format test and then fails to decode: the message
    // comes from the decoder, so the format was recognised.
    struct {
        const char *name;
        fx::bytes content;
    } cases[] = {
        {"soi.png", {0xFF, 0xD8}},
        {"eight.jpg", {0x89, 'P', 'N', 'G', 0, 0, 0, 0}},
        {"bm.png", {'B', 'M', 1, 2}},
    };
    const std::string out = dir / "out.png";
    for (auto &c : cases) {
        const std::string in = dir / c.name;
        fx::write_file(in, c.content);
        EXPECT_EQ(quilm_angle(in.c_str(), out.c_str(), 0, 0, 0, 0), 0);
        std::string err = quilm_last_error();
        EXPECT_EQ(err.rfind("cannot decode image: " + in + " (", 0), 0u) << err;
    }
}

TEST_F(FilesTest, EncodersWriteWithTheirFixedSettings)
{
    // Quality 92 JPEG and default PNG, as the writers make them from the
    // same pixels.
    const fx::image src = fx::pattern(13, 9);
    const std::string in = dir / "in.png", jpg = dir / "out.JPEG", png = dir / "out.png";
    fx::write_png(in, src);
    ASSERT_EQ(quilm_angle(in.c_str(), jpg.c_str(), 0, 0, 0, 0), 1);
    EXPECT_EQ(fx::read_file(jpg), fx::jpeg_bytes(src, 92));
    ASSERT_EQ(quilm_angle(in.c_str(), png.c_str(), 0, 0, 0, 0), 1);
    EXPECT_EQ(fx::read_file(png), fx::png_bytes(src));
    // PNG keeps alpha, JPEG drops it.
    EXPECT_EQ(fx::decode(png).at(1, 0)[3], 0);
    EXPECT_EQ(fx::decode(jpg).at(1, 0)[3], 255);
}

TEST_F(FilesTest, FullDiskIsAFailureOnEveryWritePath)
{
    const std::string png = dir / "in.png", jpg = dir / "in.jpg";
    fx::write_png(png, fx::pattern(64, 64));
    fx::write_file(jpg, fx::jpeg_with_orientation(fx::smooth(64, 64), 1));
    // Pixel branch (encoder), lossless branch, copy.
    EXPECT_EQ(quilm_fixed(png.c_str(), "/dev/full", 90), 0);
    EXPECT_STREQ(quilm_last_error(), "failed to write output: /dev/full");
    EXPECT_EQ(quilm_angle(png.c_str(), "/dev/full", 33, 0, 0, 0), 0);
    EXPECT_STREQ(quilm_last_error(), "failed to write output: /dev/full");
    EXPECT_EQ(quilm_flip_h(jpg.c_str(), "/dev/full"), 0);
    EXPECT_STREQ(quilm_last_error(), "failed to write output: /dev/full");
    EXPECT_EQ(quilm_auto_orient(jpg.c_str(), "/dev/full"), 0);
    EXPECT_STREQ(quilm_last_error(), "failed to write output: /dev/full");
}

}  // namespace
