// Files the library did not make: truncated, corrupt, oversized, or paths
// that are not files at all.  Each fails with its message and leaks nothing.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "quilm.h"

namespace {

using op_fn = std::function<int(const char *, const char *)>;

// The operations that decode their input, all writing PNG.
const std::pair<const char *, op_fn> decoding_ops[] = {
    {"fixed", [](const char *i, const char *o) { return quilm_fixed(i, o, 270); }},
    {"flip_h", quilm_flip_h},
    {"flip_v", quilm_flip_v},
    {"angle", [](const char *i, const char *o) { return quilm_angle(i, o, 20, 1, 2, 3); }},
};

using fx::head;
using fx::marker;
using fx::put_be32;
using fx::put_le32;

struct HostileFiles : ::testing::Test {
    fx::temp_dir dir;
    std::string in = dir / "in", out = dir / "out.png";
};

TEST_F(HostileFiles, DamagedPicturesFailToDecode)
{
    const fx::image img = fx::smooth(96, 64);
    const fx::bytes jpeg = fx::jpeg_bytes(img), png = fx::png_bytes(img);
    fx::write_bmp(in, img);
    const fx::bytes bmp = fx::read_file(in);

    fx::bytes jpeg_no_width = jpeg;  // start of frame: height at +5, width at +7
    jpeg_no_width[marker(jpeg, 0xC0) + 7] = jpeg_no_width[marker(jpeg, 0xC0) + 8] = 0;
    fx::bytes jpeg_bad_table = jpeg;  // a Huffman table class that does not exist
    jpeg_bad_table[marker(jpeg, 0xC4) + 4] = 0x77;
    // A Huffman table whose 16 counts add up to more than 256 codes.
    fx::bytes jpeg_many_codes = jpeg;
    for (size_t k = 0; k < 16; k++)
        jpeg_many_codes[marker(jpeg, 0xC4) + 5 + k] = 200;
    fx::bytes png_depth = png;  // IHDR bit depth 3
    png_depth[24] = 3;
    fx::bytes bmp_bpp = bmp;  // 7 bits per pixel
    bmp_bpp[28] = 7;
    // Enormous dimensions declared by a few hundred bytes.
    fx::bytes jpeg_huge = jpeg;
    size_t sof = marker(jpeg, 0xC0);
    jpeg_huge[sof + 5] = jpeg_huge[sof + 7] = 0x4E;  // 20000 x 20000
    jpeg_huge[sof + 6] = jpeg_huge[sof + 8] = 0x20;
    fx::bytes png_huge = png;
    put_be32(png_huge, 16, 15000);
    put_be32(png_huge, 20, 15000);
    fx::bytes png_long_chunk = png;  // IDAT claiming 2 GB in a small file
    put_be32(png_long_chunk, 33, 0x7FFFFFF0u);
    fx::bytes bmp_flat = bmp;  // height 0
    put_le32(bmp_flat, 22, 0);
    fx::bytes bmp_huge = head(bmp, 200);
    put_le32(bmp_huge, 18, 20000);
    put_le32(bmp_huge, 22, 20000);

    const std::pair<const char *, fx::bytes> cases[] = {
        {"JPEG cut in half", head(jpeg, jpeg.size() / 2)},
        {"JPEG without its end", head(jpeg, jpeg.size() - 2)},
        {"JPEG headers only", head(jpeg, marker(jpeg, 0xDA) + 14)},
        {"JPEG of width 0", jpeg_no_width},
        {"JPEG with a bad Huffman table", jpeg_bad_table},
        {"JPEG declaring 20000 x 20000", jpeg_huge},
        {"JPEG with a Huffman table of 3200 codes", jpeg_many_codes},
        {"PNG cut in half", head(png, png.size() / 2)},
        {"PNG signature only", head(png, 8)},
        {"PNG of bit depth 3", png_depth},
        {"PNG declaring 15000 x 15000", png_huge},
        {"PNG chunk longer than the file", png_long_chunk},
        {"BMP cut in half", head(bmp, bmp.size() / 2)},
        {"BMP header only", head(bmp, 54)},
        {"BMP of 7 bits per pixel", bmp_bpp},
        {"BMP declaring 20000 x 20000", bmp_huge},
        {"BMP of height 0", bmp_flat},
    };
    for (auto &[what, content] : cases) {
        fx::write_file(in, content);
        for (auto &[name, op] : decoding_ops) {
            EXPECT_EQ(op(in.c_str(), out.c_str()), 0) << what << ", " << name;
            std::string err = quilm_last_error();
            EXPECT_EQ(err.rfind("cannot decode image: " + in + " (", 0), 0u) << what << ": " << err;
        }
        EXPECT_FALSE(fx::exists(out)) << what;
    }
    // A damaged photo that needs turning upright fails the same way.
    fx::write_file(in, fx::insert_after_soi(head(jpeg, jpeg.size() / 2),
                                            fx::app1_exif(fx::tiff_block(false, {fx::orientation_entry(false, 6)}))));
    EXPECT_EQ(quilm_auto_orient(in.c_str(), out.c_str()), 0);
    EXPECT_EQ(std::string(quilm_last_error()).rfind("cannot decode image: ", 0), 0u);
}

TEST_F(HostileFiles, PathsThatAreNotImageFiles)
{
    const std::string png = dir / "in.png", sub = dir / "sub";
    fx::write_png(png, fx::pattern(4, 4));
    fx::write_file(dir / "empty", {});
    mkdir(sub.c_str(), 0755);
    const std::string no_dir = dir / "missing/out.png";

    const std::pair<op_fn, const char *> every_op[] = {
        {[](const char *i, const char *o) { return quilm_fixed(i, o, 90); }, "fixed"},
        {quilm_flip_h, "flip_h"},
        {quilm_flip_v, "flip_v"},
        {quilm_auto_orient, "auto_orient"},
        {[](const char *i, const char *o) { return quilm_angle(i, o, 10, 0, 0, 0); }, "angle"},
    };
    const struct {
        std::string input, output, message;
    } cases[] = {
        {dir / "empty", out, "cannot read input file: " + dir / "empty"},
        {sub, out, "cannot read input file: " + sub},
        {png, sub, "failed to write output: " + sub},
        {png, no_dir, "failed to write output: " + no_dir},
    };
    for (auto &c : cases)
        for (auto &[op, name] : every_op) {
            EXPECT_EQ(op(c.input.c_str(), c.output.c_str()), 0) << name << " " << c.message;
            EXPECT_EQ(quilm_last_error(), c.message) << name;
        }
}

// Runs `op` as an ordinary user: root writes read-only files regardless.
int as_nobody(const std::function<int()> &op)
{
    if (geteuid() != 0)
        return op();
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        _exit(op());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(HostileFiles, ReadOnlyOutputIsNotWritten)
{
    const std::string png = dir / "in.png", jpg = dir / "in.jpg", ro = dir / "ro.png";
    fx::write_png(png, fx::pattern(4, 4));
    fx::write_file(jpg, fx::jpeg_with_orientation(fx::smooth(8, 8), 1));
    fx::write_file(ro, {9, 9, 9});
    chmod(dir.path.c_str(), 0755);
    chmod(png.c_str(), 0644);
    chmod(jpg.c_str(), 0644);
    chmod(ro.c_str(), 0444);
    // The pixel branch, the lossless branch, the copy, and in place.
    EXPECT_EQ(as_nobody([&] { return quilm_flip_h(png.c_str(), ro.c_str()); }), 0);
    EXPECT_EQ(as_nobody([&] { return quilm_fixed(jpg.c_str(), ro.c_str(), 90); }), 0);
    EXPECT_EQ(as_nobody([&] { return quilm_auto_orient(jpg.c_str(), ro.c_str()); }), 0);
    EXPECT_EQ(as_nobody([&] { return quilm_auto_orient(ro.c_str(), ro.c_str()); }), 0);
    EXPECT_EQ(fx::read_file(ro), (fx::bytes{9, 9, 9}));
    if (geteuid() != 0) {
        EXPECT_EQ(quilm_flip_v(png.c_str(), ro.c_str()), 0);
        EXPECT_EQ(quilm_last_error(), "failed to write output: " + ro);
    }
}

TEST_F(HostileFiles, PicturesTooLargeForTheChosenWriterAreRefused)
{
    // A 1 x 70000 column: turned it is 70000 wide (70001 on the angle's
    // canvas), beyond the 16-bit sides of a JPEG; a PNG holds it.
    const std::string column = dir / "column.png", jpg = dir / "wide.jpg", png = dir / "wide.png";
    fx::write_png(column, fx::solid(1, 70000, 10, 20, 30));
    EXPECT_EQ(quilm_fixed(column.c_str(), jpg.c_str(), 90), 0);
    EXPECT_EQ(quilm_last_error(), "failed to write output: " + jpg);
    EXPECT_EQ(quilm_angle(column.c_str(), jpg.c_str(), 90, 0, 0, 0), 0);
    EXPECT_EQ(quilm_last_error(), "failed to write output: " + jpg);
    EXPECT_FALSE(fx::exists(jpg));
    ASSERT_EQ(quilm_fixed(column.c_str(), png.c_str(), 90), 1);
    EXPECT_EQ(fx::decode(png).w, 70000);
}

// An 8-bit BMP with a palette of two colours whose pixels also use the
// indexes 2 and 200, for which the file has no colour.
fx::bytes palette_bmp()
{
    fx::bytes b = {'B', 'M'};
    auto le32 = [&](uint32_t v) { fx::put32(b, false, v); };
    auto le16 = [&](unsigned v) { fx::put16(b, false, v); };
    le32(14 + 40 + 8 + 8);  // file size
    le32(0);
    le32(14 + 40 + 8);  // pixel data offset
    le32(40);           // info header size
    le32(4);            // width
    le32(2);            // height, bottom-up
    le16(1);
    le16(8);  // bits per pixel
    le32(0);  // no compression
    le32(8);
    le32(0);
    le32(0);
    le32(2);  // colours used
    le32(0);
    const unsigned char palette[8] = {0x10, 0x20, 0x30, 0, 0x40, 0x50, 0x60, 0};  // B G R 0
    b.insert(b.end(), palette, palette + 8);
    const unsigned char rows[8] = {0, 1, 2, 200, 1, 0, 200, 2};
    b.insert(b.end(), rows, rows + 8);
    return b;
}

// Leaves `fill` in the stack below the caller, where the next call's
// frames will be.
__attribute__((noinline)) void dirty_stack(unsigned char fill)
{
    volatile unsigned char junk[65536];
    for (size_t i = 0; i < sizeof junk; i++)
        junk[i] = fill;
}

// Runs `op` twice, after leaving different bytes in memory with `dirty`,
// and expects the same output file both times.
void expect_same_output(const std::function<void(unsigned char)> &dirty, const op_fn &op,
                        const std::string &in, const std::string &out)
{
    fx::bytes first;
    for (unsigned char fill : {0xAB, 0x5C}) {
        dirty(fill);
        ASSERT_EQ(op(in.c_str(), out.c_str()), 1) << quilm_last_error();
        fx::bytes result = fx::read_file(out);
        if (first.empty())
            first = result;
        EXPECT_EQ(result, first) << "output depends on what memory held";
    }
}

TEST_F(HostileFiles, ColoursMissingFromAPaletteAreBlackNotStackContents)
{
    fx::write_file(in, palette_bmp());
    expect_same_output(dirty_stack, quilm_flip_v, in, out);
    // Flipped top-bottom, the stored first row (the picture's bottom) is on
    // top: indexes 0, 1, 2, 200.
    fx::image r = fx::decode(out);
    ASSERT_EQ(r.w, 4);
    const unsigned char c0[4] = {0x30, 0x20, 0x10, 255}, c1[4] = {0x60, 0x50, 0x40, 255},
                        none[4] = {0, 0, 0, 255};
    EXPECT_EQ(0, memcmp(r.at(0, 0), c0, 4));
    EXPECT_EQ(0, memcmp(r.at(1, 0), c1, 4));
    EXPECT_EQ(0, memcmp(r.at(2, 0), none, 4));
    EXPECT_EQ(0, memcmp(r.at(3, 0), none, 4));
}

// Leaves `fill` in heap blocks of many sizes, freed for the next caller.
__attribute__((noinline)) void dirty_heap(unsigned char fill)
{
    std::vector<void *> blocks;
    for (size_t size = 64; size <= (1u << 20); size = size * 5 / 4 + 16)
        blocks.push_back(memset(malloc(size), fill, size));
    for (void *b : blocks)
        free(b);
}

TEST_F(HostileFiles, TablesAFileNeverDefinesAreEmptyNotHeapContents)
{
    // The writer puts both quantization tables in one segment; without it
    // every scan uses tables that are never defined.
    fx::bytes jpeg = fx::jpeg_bytes(fx::smooth(64, 48));
    size_t dqt = marker(jpeg, 0xDB);
    ASSERT_GT(dqt, 0u);
    size_t length = (size_t)jpeg[dqt + 2] << 8 | jpeg[dqt + 3];
    jpeg.erase(jpeg.begin() + (long)dqt, jpeg.begin() + (long)(dqt + 2 + length));
    fx::write_file(in, jpeg);
    expect_same_output(dirty_heap, quilm_flip_h, in, out);
    // All coefficients scaled by 0: a flat grey picture.
    fx::image r = fx::decode(out);
    for (size_t i = 0; i < r.px.size(); i++)
        ASSERT_EQ(r.px[i], i % 4 == 3 ? 255 : 128) << "byte " << i;
}

}  // namespace
