// Reading, recognising, decoding and encoding image files, seen through
// the operations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "fixtures.h"
#include "quilm.h"

namespace {

using op_fn = std::function<int(const char *, const char *)>;

// Brings the operations to one signature, input path and output path, with any further arguments
// bound here, so that a test can demand the same outcome from each entry.
const std::pair<const char *, op_fn> all_ops[] = {
    {"fixed", [](const char *i, const char *o) { return quilm_fixed(i, o, 90); }},
    {"flip_h", quilm_flip_h},
    {"flip_v", quilm_flip_v},
    {"auto_orient", quilm_auto_orient},
    {"angle", [](const char *i, const char *o) { return quilm_angle(i, o, 15, 0, 0, 0); }},
};

struct FilesTest : ::testing::Test {
    // GoogleTest builds a new fixture for each test, so each test gets a temp_dir object of its
    // own.
    fx::temp_dir dir;
};

TEST_F(FilesTest, InputsThatAreNotReadOrNotRecognised)
{
    // An empty file counts as unreadable, not as an unknown format. The extension does not help:
    // the GIF bytes are refused under a .png name. Seven correct bytes of the PNG signature are
    // also refused, being one short of the eight it has.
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
    // Checked once after all the calls: none of the failures may leave an output file behind.
    EXPECT_FALSE(fx::exists(out));
}

TEST_F(FilesTest, RecognisedByLeadingBytesThenHandedToTheDecoder)
{
    // Each passes the format test and then fails to decode: the message
    // comes from the decoder, so the format was recognised.
    struct {
        // Each name contradicts its content, so only the bytes can have decided. Two bytes are
        // enough for JPEG and BMP; the PNG case has eight, of which only the first four are right.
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
        // rfind with position 0 matches at the start only, so this is a prefix test. The text in
        // the parentheses is the decoder's own and is not compared.
        EXPECT_EQ(err.rfind("cannot decode image: " + in + " (", 0), 0u) << err;
    }
}

TEST_F(FilesTest, EncodersWriteWithTheirFixedSettings)
{
    // Quality 92 JPEG and default PNG, as the writers make them from the
    // same pixels.
    const fx::image src = fx::pattern(13, 9);
    // The upper-case extension must select the JPEG writer too.
    const std::string in = dir / "in.png", jpg = dir / "out.JPEG", png = dir / "out.png";
    fx::write_png(in, src);
    // An angle of 0 leaves the pixels as they are, so the output must equal a direct encoding of
    // the source.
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
    // The JPEG's Orientation is 1, so there is nothing to turn and the file is simply copied.
    EXPECT_EQ(quilm_auto_orient(jpg.c_str(), "/dev/full"), 0);
    EXPECT_STREQ(quilm_last_error(), "failed to write output: /dev/full");
}

// Well-mixed bits from a counter.
uint32_t mix(uint64_t k)
{
    k = (k ^ (k >> 30)) * 0xbf58476d1ce4e5b9ull;
    k = (k ^ (k >> 27)) * 0x94d049bb133111ebull;
    return (uint32_t)((k ^ (k >> 31)) >> 16);
}

TEST_F(FilesTest, PngsOfMegabytesToANewFileOverTheInputAndIntoAPipe)
{
    // Streams that go out a megabyte at a time: a file patches the
    // stream's length in at the end, or stored blocks in over the stream
    // where deflate loses (noise); a pipe takes the file in one piece.
    // Each time the bytes are those of the codec's writer.
    auto noise = [](int w, int h, int repeat) {
        fx::image img = fx::pattern(w, h);
        for (int y = 0; y < h; y++)
            for (size_t i = 0; i < (size_t)w * 4; i++) {
                // With repeat at 4, rows 3, 7, 11 and so on reuse the counter of the row above and
                // come out identical to it, which gives deflate something to gain. With 0 each row
                // is new noise, and the test of repeat comes first so that the modulo never
                // divides by zero.
                const uint64_t k = (uint64_t)(repeat && y % repeat == repeat - 1 ? y - 1 : y) * w * 4 + i;
                img.px[(size_t)y * w * 4 + i] = (unsigned char)(mix(k) >> 24);
            }
        return img;
    };
    const struct {
        const char *what;
        fx::image img;
        bool stored;
    } cases[] = {
        {"deflated", noise(1000, 800, 4), false},
        {"stored", noise(800, 700, 0), true},
    };
    for (auto &c : cases) {
        const fx::bytes want = fx::png_bytes(fx::place(c.img, fx::FLIP_V));
        // Each row has one filter byte ahead of its pixels. For 800 x 700 that is 3201 * 700 =
        // 2240700 bytes, in 69 stored blocks of up to 32767.
        const uint32_t filtered = (uint32_t)(c.img.w * 4 + 1) * c.img.h, blocks = (filtered + 32766) / 32767;
        // The 8-byte signature and the 25 bytes of IHDR put the big-endian length of the first
        // IDAT at offset 33.
        const uint32_t idat = (uint32_t)want[33] << 24 | want[34] << 16 | want[35] << 8 | want[36];
        ASSERT_GT(idat, 2000000u) << c.what;
        // A stored stream has a 2-byte zlib header, 5 bytes ahead of each block and a 4-byte
        // checksum: 2 + 2240700 + 345 + 4 = 2241051. The deflated case must not come to its own
        // such sum.
        EXPECT_EQ(idat == 2 + filtered + 5 * blocks + 4, c.stored) << c.what;
        const std::string in = dir / "in.png", out = dir / "out.png", again = dir / "again.png";
        fx::write_png(in, c.img);
        ASSERT_EQ(quilm_flip_v(in.c_str(), out.c_str()), 1) << quilm_last_error();
        EXPECT_EQ(fx::read_file(out), want) << c.what;
        fx::write_png(again, c.img);
        // Input and output are the same path, so the pixels must have been read before the file is
        // overwritten.
        ASSERT_EQ(quilm_flip_v(again.c_str(), again.c_str()), 1) << quilm_last_error();
        EXPECT_EQ(fx::read_file(again), want) << c.what << ", in place";

        const std::string pipe = dir / "pipe.png";
        ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
        fx::bytes got;
        // Opening a FIFO blocks until the other end is opened as well, so the reading side needs
        // its own thread.
        std::thread reader([&] { got = fx::read_file(pipe); });
        EXPECT_EQ(quilm_flip_v(in.c_str(), pipe.c_str()), 1) << quilm_last_error();
        // A call that never opened the pipe leaves the reader waiting.
        const int unblock = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        // The non-blocking open succeeds only if a reader has the pipe open; closing it again then
        // gives that reader its end of file, and join can return.
        if (unblock >= 0)
            close(unblock);
        // The thread fills got, so it may be read only after the join.
        reader.join();
        EXPECT_EQ(got, want) << c.what << ", into a pipe";
        // The next case makes its pipe under the same name, and mkfifo fails if that exists.
        remove(pipe.c_str());
    }
}

}  // namespace
