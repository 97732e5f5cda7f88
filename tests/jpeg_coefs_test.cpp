// The reader of a JPEG's coefficients: the coefficients a file was made
// from come back exactly, from the baseline file and from jpegtran's
// progressive and re-coded versions of it; those of a picture without
// halved colour give stb's pixels through the IDCT and the colour
// conversion; a file cut short anywhere is refused.
#include <gtest/gtest.h>
#include <string.h>

#include <stdlib.h>

#include "codec.h"
#include "jpeg_coefs.h"
#include "jpeg_files.h"
#include "jpeg_idct.h"

using namespace quilm;

namespace {

// The factors hs and vs belong to the first component alone and make no difference when ncomp is
// 1. The restart interval counts MCUs, and 0 leaves restarts out.
struct coefs_case {
    int w, h, ncomp, hs, vs, restart;
};

// Sizes that cut blocks and MCUs, every sampling of the first component
// over single-sampled others, with and without restart intervals.
const coefs_case cases[] = {
    {1, 1, 1, 1, 1, 0},   {7, 9, 1, 1, 1, 0},   {17, 33, 1, 1, 1, 3},  {16, 16, 3, 1, 1, 0},
    {33, 8, 3, 2, 2, 0},  {17, 33, 3, 2, 1, 2}, {9, 31, 3, 1, 2, 1},   {33, 17, 3, 4, 1, 0},
    {40, 24, 3, 2, 2, 4}, {20, 20, 3, 4, 2, 1}, {65, 3, 3, 3, 1, 5},   {5, 50, 3, 1, 3, 0},
};

std::string name(const coefs_case &c)
{
    return std::to_string(c.w) + "x" + std::to_string(c.h) + " " + std::to_string(c.ncomp) +
           " components, " + std::to_string(c.hs) + "x" + std::to_string(c.vs) + ", restart " +
           std::to_string(c.restart);
}

// The blocks of component c in rows [0, rows) and columns [0, cols) agree.
void expect_blocks(const fx::coef_picture &pic, const jpeg_coefs &got, int c, int cols, int rows,
                   const std::string &what)
{
    const jpeg_coef_plane &p = got.comp[c];
    // Counts the mismatches so that only the first is reported: wrong++ runs just for a block that
    // differs, and yields 0 once. One lost symbol would otherwise print a line for nearly every
    // block after it.
    int wrong = 0;
    // Each side is indexed with its own blocks_w, so cols and rows may be smaller than the plane
    // and leave padding blocks out. The 128 bytes are 64 coefficients of 16 bits, in row order on
    // both sides rather than zigzag order.
    for (int by = 0; by < rows; by++)
        for (int bx = 0; bx < cols; bx++)
            if (memcmp(&pic.planes[c][((size_t)by * pic.blocks_w(c) + bx) * 64],
                       p.blocks + ((size_t)by * p.blocks_w + bx) * 64, 128) != 0 && !wrong++)
                ADD_FAILURE() << what << ": component " << c << ", block " << bx << "," << by;
}

void expect_frame(const fx::coef_picture &pic, const jpeg_coefs &got, const std::string &what)
{
    EXPECT_EQ(got.width, pic.w) << what;
    EXPECT_EQ(got.height, pic.h) << what;
    // An ASSERT here leaves this function only, before the loop indexes components by a wrong
    // count; the calling test goes on.
    ASSERT_EQ(got.ncomp, pic.ncomp) << what;
    EXPECT_EQ(got.h_max, pic.h_max()) << what;
    EXPECT_EQ(got.v_max, pic.v_max()) << what;
    EXPECT_EQ(got.mcus_w, pic.mcus_w()) << what;
    EXPECT_EQ(got.mcus_h, pic.mcus_h()) << what;
    for (int c = 0; c < pic.ncomp; c++) {
        // A component alone is coded block by block, so its sampling must read as 1x1 whatever the
        // case asks for.
        EXPECT_EQ(got.comp[c].h, pic.ncomp == 1 ? 1 : pic.hs[c]) << what;
        EXPECT_EQ(got.comp[c].v, pic.ncomp == 1 ? 1 : pic.vs[c]) << what;
        // Three-component planes are whole MCUs: 33 pixels at 2x1 make 3 MCUs, so 6 luma blocks
        // across though 5 hold picture.
        ASSERT_EQ(got.comp[c].blocks_w, pic.blocks_w(c)) << what;
        ASSERT_EQ(got.comp[c].blocks_h, pic.blocks_h(c)) << what;
        // The factors travel in zigzag order in the file, so this also checks that the reader puts
        // them back in row order.
        EXPECT_EQ(memcmp(got.quant[got.comp[c].tq], pic.quant, 128), 0) << what;
    }
}

TEST(JpegCoefs, TheCoefficientsAFileWasMadeFrom)
{
    for (const coefs_case &c : cases) {
        const fx::coef_picture pic = fx::random_coefs(c.w, c.h, c.ncomp, c.hs, c.vs, c.restart, 77);
        const fx::bytes file = fx::jpeg_from_coefs(pic);
        jpeg_coefs got;
        ASSERT_EQ(jpeg_read_coefs(file.data(), file.size(), &got), 1) << name(c);
        expect_frame(pic, got, name(c));
        EXPECT_EQ(got.progressive, 0);
        EXPECT_EQ(got.restart_interval, c.restart);
        // The reader's frame_at is the offset of the frame header's marker itself, 0xFF and then
        // 0xC0 for baseline.
        EXPECT_EQ(file[got.frame_at], 0xFF);
        EXPECT_EQ(file[got.frame_at + 1], 0xC0);
        // The whole planes are compared, padding blocks too, because jpeg_from_coefs codes those
        // from pic like the others.
        for (int k = 0; k < c.ncomp; k++)
            expect_blocks(pic, got, k, pic.blocks_w(k), pic.blocks_h(k), name(c));
        jpeg_coefs_release(&got);
        EXPECT_EQ(got.block, nullptr);
    }
}

// jpegtran keeps the coefficients through a progressive or re-coded copy,
// those of each component's own blocks: it makes up the blocks of the
// MCUs' padding afresh.
TEST(JpegCoefs, JpegtranCopiesHoldTheSameCoefficients)
{
    if (!fx::have_tool("jpegtran"))
        GTEST_SKIP() << "jpegtran not installed";
    for (const coefs_case &c : cases) {
        const fx::coef_picture pic = fx::random_coefs(c.w, c.h, c.ncomp, c.hs, c.vs, c.restart, 91);
        const fx::bytes file = fx::jpeg_from_coefs(pic);
        // With the B, jpegtran counts the restart interval in MCUs rather than rows of MCUs. The
        // interval thus differs from c.restart, and is not compared below.
        for (const char *args : {"-progressive", "-optimize -restart 1B", "-progressive -restart 2B"}) {
            const std::string what = name(c) + ", jpegtran " + args;
            const fx::bytes copy = fx::jpegtran(file, args);
            ASSERT_FALSE(copy.empty()) << what;
            jpeg_coefs got;
            ASSERT_EQ(jpeg_read_coefs(copy.data(), copy.size(), &got), 1) << what;
            expect_frame(pic, got, what);
            const bool progressive = strstr(args, "-progressive") != nullptr;
            EXPECT_EQ(got.progressive, progressive) << what;
            for (int k = 0; k < c.ncomp; k++) {
                // A component's own size is the picture's scaled by its factor over the largest,
                // rounded up, and then rounded up to blocks. For 33 pixels at 2x1, luma has (33 +
                // 7) / 8 = 5 columns of the 6 stored, and chroma has 17 samples in 3 columns.
                const int hm = pic.h_max(), vm = pic.v_max();
                const int hk = c.ncomp == 1 ? 1 : pic.hs[k], vk = c.ncomp == 1 ? 1 : pic.vs[k];
                const int cols = ((c.w * hk + hm - 1) / hm + 7) / 8;
                const int rows = ((c.h * vk + vm - 1) / vm + 7) / 8;
                expect_blocks(pic, got, k, cols, rows, what);
            }
            jpeg_coefs_release(&got);
        }
    }
}

// The pixels the coefficients give, each component through the plain
// IDCT and then converted (or, one alone, grey), for a picture whose
// components all have the same sampling.
std::vector<unsigned char> pixels_of(const jpeg_coefs &c)
{
    std::vector<std::vector<unsigned char>> planes(c.ncomp);
    for (int k = 0; k < c.ncomp; k++) {
        const jpeg_coef_plane &p = c.comp[k];
        const size_t stride = (size_t)p.blocks_w * 8;
        planes[k].resize(stride * p.blocks_h * 8);
        for (int by = 0; by < p.blocks_h; by++)
            for (int bx = 0; bx < p.blocks_w; bx++) {
                // The local copy gives the IDCT a block aligned to 16 bytes, whatever the
                // alignment inside the plane.
                alignas(16) int16_t block[64];
                memcpy(block, p.blocks + ((size_t)by * p.blocks_w + bx) * 64, sizeof block);
                // Each block lands 8 rows down per by and 8 samples across per bx in its
                // component's plane.
                const jpeg_idct_job job = {block, c.quant[p.tq], &planes[k][by * 8 * stride + bx * 8], stride};
                jpeg_idct_plain(&job, 1);
            }
    }
    // One stride serves all three planes, which holds only while their sampling is the same. It
    // covers whole blocks, so a picture 37 wide has a stride of 40 and the last 3 samples of each
    // row are dropped.
    const size_t stride = (size_t)c.comp[0].blocks_w * 8;
    std::vector<unsigned char> out((size_t)c.width * c.height * 4);
    for (int y = 0; y < c.height; y++) {
        unsigned char *row = &out[(size_t)y * c.width * 4];
        const size_t at = (size_t)y * stride;
        if (c.ncomp == 3) {
            jpeg_ycc_rgba_plain(row, &planes[0][at], &planes[1][at], &planes[2][at], c.width);
            continue;
        }
        for (int x = 0; x < c.width; x++) {
            row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = planes[0][at + x];
            row[4 * x + 3] = 255;
        }
    }
    return out;
}

TEST(JpegCoefs, ThroughTheIdctTheyGiveStbsPixels)
{
    std::vector<std::pair<std::string, fx::bytes>> files;
    // Quality 95 makes stb's writer keep every colour sample, as pixels_of requires.
    for (const fx::image &img : {fx::pattern(37, 21), fx::smooth(8, 8), fx::pattern(1, 1)})
        files.push_back({std::to_string(img.w) + "x" + std::to_string(img.h) + ", stb's writer",
                         fx::jpeg_bytes(img, 95)});
    if (fx::have_tool("cjpeg"))
        files.push_back({"cjpeg -grayscale", fx::cjpeg(fx::pattern(19, 11), "-grayscale", true)});
    // The progressive copy of the 37x21 file has the same coefficients, so stb's pixels remain the
    // reference for it.
    if (fx::have_tool("jpegtran"))
        files.push_back({"jpegtran -progressive", fx::jpegtran(files[0].second, "-progressive")});
    for (const auto &f : files) {
        jpeg_coefs c;
        ASSERT_EQ(jpeg_read_coefs(f.second.data(), f.second.size(), &c), 1) << f.first;
        int w = 0, h = 0;
        const char *reason = nullptr;
        unsigned char *px = stb_decode_memory(f.second.data(), f.second.size(), &w, &h, &reason);
        ASSERT_NE(px, nullptr) << f.first;
        // Comparing inside EXPECT_TRUE keeps a failure from printing both pixel arrays.
        EXPECT_TRUE(std::vector<unsigned char>(px, px + (size_t)w * h * 4) == pixels_of(c)) << f.first;
        free(px);
        jpeg_coefs_release(&c);
    }
}

TEST(JpegCoefs, AFileCutAnywhereIsRefused)
{
    // This is 2 by 3 MCUs with a restart every 2, so cuts also fall in and around two restart
    // markers.
    const fx::coef_picture pic = fx::random_coefs(24, 17, 3, 2, 1, 2, 5);
    fx::bytes file = fx::jpeg_from_coefs(pic);
    std::vector<fx::bytes> files = {file};
    if (fx::have_tool("jpegtran"))
        files.push_back(fx::jpegtran(file, "-progressive"));
    // The lengths run from 0 to one byte short, where only the last byte of the end marker is
    // missing. The ASSERT stops at the first length accepted.
    for (const fx::bytes &f : files)
        for (size_t n = 0; n < f.size(); n++) {
            jpeg_coefs got;
            ASSERT_EQ(jpeg_read_coefs(f.data(), n, &got), 0) << n << " of " << f.size() << " bytes";
            EXPECT_EQ(got.block, nullptr);
        }
}

}  // namespace
