// What the file holds bounds what a call reads and allocates: a few bytes
// that declare a huge picture are refused before anything large is
// allocated, a canvas no writer can hold is never built, and a file
// swapped under the path during a call is never decoded as the file whose
// leading bytes were recognised.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "fixtures.h"
#include "quilm.h"

namespace {

using fx::bytes;

// The peak resident memory, in bytes, of a child process that runs `op`,
// above that of a child that does nothing; the child's exit status says
// whether `op` returned true.
long long peak_above_idle(const std::function<bool()> &op, bool *ok)
{
    auto peak = [](const std::function<bool()> &f, int *status) {
        fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0)
            _exit(f() ? 0 : 1);
        struct rusage ru = {};
        wait4(pid, status, 0, &ru);
        return (long long)ru.ru_maxrss * 1024;
    };
    int status = 0, idle_status = 0;
    const long long idle = peak([] { return true; }, &idle_status);
    const long long used = peak(op, &status);
    *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return used - idle;
}

const long long mib = 1 << 20;

uint32_t crc32_of(const unsigned char *p, size_t n)
{
    uint32_t c = ~0u;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++)
            c = c >> 1 ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

void put_chunk(bytes &png, const char *type, const bytes &data)
{
    const size_t at = png.size();
    png.resize(at + 8);
    fx::put_be32(png, at, (uint32_t)data.size());
    memcpy(&png[at + 4], type, 4);
    png.insert(png.end(), data.begin(), data.end());
    png.resize(png.size() + 4);
    fx::put_be32(png, png.size() - 4, crc32_of(&png[at + 4], 4 + data.size()));
}

// 69 bytes: an RGBA header of 16384 x 16383 and one IDAT chunk holding a
// zlib stream of a single byte.
bytes png_bomb()
{
    bytes png = {137, 'P', 'N', 'G', 13, 10, 26, 10};
    bytes ihdr(13, 0);
    fx::put_be32(ihdr, 0, 16384);
    fx::put_be32(ihdr, 4, 16383);
    ihdr[8] = 8;  // bits
    ihdr[9] = 6;  // RGBA
    put_chunk(png, "IHDR", ihdr);
    // zlib header, a final stored block of one zero byte, Adler-32.
    put_chunk(png, "IDAT", {0x78, 0x01, 0x01, 0x01, 0x00, 0xFE, 0xFF, 0x00, 0x00, 0x01, 0x00, 0x01});
    put_chunk(png, "IEND", {});
    return png;
}

// A JPEG of 16 x 16 pixels whose frame header says 16384 x 16384, after
// 262 KB of comments: the whole file would buy the pixels, its scan
// cannot.
bytes jpeg_padded_with_comments()
{
    bytes jpeg = fx::jpeg_bytes(fx::smooth(16, 16));
    const size_t sof = fx::marker(jpeg, 0xC0);
    jpeg[sof + 5] = jpeg[sof + 7] = 0x40;
    jpeg[sof + 6] = jpeg[sof + 8] = 0x00;
    for (int k = 0; k < 4; k++)
        jpeg = fx::insert_after_soi(jpeg, fx::segment(0xFE, bytes(65533, 'c')));
    return jpeg;
}

struct Bounds : ::testing::Test {
    fx::temp_dir dir;
    std::string in = dir / "in", out = dir / "out.png";
};

TEST_F(Bounds, FewBytesDeclaringHugePicturesFailWithoutLargeAllocations)
{
    const bytes png = png_bomb();
    ASSERT_EQ(png.size(), 69u);
    const bytes jpeg = jpeg_padded_with_comments();
    ASSERT_GT(jpeg.size(), 262000u);
    // A 17 x 40000 BMP: its canvas at 33.3 degrees is some 2.9 GB, more
    // than the BMP writer can hold.
    const bytes thin = fx::bmp_bytes(fx::solid(17, 40000, 40, 80, 120));
    const std::string bmp_out = dir / "out.bmp";
    const struct {
        const char *what;
        bytes file;
        std::function<int()> op;
        std::string message;
    } cases[] = {
        {"PNG of 69 bytes", png, [&] { return quilm_flip_h(in.c_str(), out.c_str()); },
         "cannot decode image: " + in + " (too large for its data)"},
        {"PNG of 69 bytes at an angle", png, [&] { return quilm_angle(in.c_str(), out.c_str(), 10, 0, 0, 0); },
         "cannot decode image: " + in + " (too large for its data)"},
        {"JPEG padded with comments", jpeg, [&] { return quilm_fixed(in.c_str(), out.c_str(), 90); },
         "cannot decode image: " + in + " (too large for its data)"},
        {"thin BMP at 33.3 degrees", thin,
         [&] { return quilm_angle(in.c_str(), bmp_out.c_str(), 33.3f, 0, 0, 0); },
         "failed to write output: " + bmp_out},
    };
    for (auto &c : cases) {
        fx::write_file(in, c.file);
        bool as_expected = false;
        const long long peak = peak_above_idle(
            [&] { return c.op() == 0 && quilm_last_error() == c.message; }, &as_expected);
        EXPECT_TRUE(as_expected) << c.what;
        EXPECT_LT(peak, 64 * mib) << c.what;
        EXPECT_EQ(c.op(), 0) << c.what;
        EXPECT_EQ(quilm_last_error(), c.message) << c.what;
        EXPECT_FALSE(fx::exists(out) || fx::exists(bmp_out)) << c.what;
    }
}

TEST_F(Bounds, BmpOverTwoGibibytesIsRefusedUnread)
{
    // A small picture's header, then a sparse hole to past 2 GiB.
    bytes bmp = fx::bmp_bytes(fx::solid(4, 4, 1, 2, 3));
    fx::write_file(in, bmp);
    ASSERT_EQ(truncate(in.c_str(), ((off_t)1 << 31) + 10), 0);
    bool as_expected = false;
    const long long peak = peak_above_idle(
        [&] {
            return quilm_flip_v(in.c_str(), out.c_str()) == 0 &&
                   quilm_last_error() == "cannot decode image: " + in + " (too large)";
        },
        &as_expected);
    EXPECT_TRUE(as_expected);
    EXPECT_LT(peak, 64 * mib);
}

TEST_F(Bounds, FileSwappedDuringCallsIsNeverDecodedForAnother)
{
    // The path names in turn a small BMP and a JPEG whose frame claims
    // 4096 x 4096 pixels that its scan cannot hold: each call decodes the
    // file it opened, so it either flips the BMP or refuses the JPEG.
    const std::string bmp = dir / "a.bmp", jpeg = dir / "b.jpg", link_tmp = dir / "link";
    fx::write_file(bmp, fx::bmp_bytes(fx::pattern(3, 5)));
    bytes big = fx::jpeg_bytes(fx::smooth(16, 16));
    const size_t sof = fx::marker(big, 0xC0);
    big[sof + 5] = big[sof + 7] = 0x10;
    big[sof + 6] = big[sof + 8] = 0x00;
    fx::write_file(jpeg, big);
    const bytes flipped = fx::png_bytes(fx::place(fx::pattern(3, 5), fx::FLIP_H));
    const std::string refused = "cannot decode image: " + in + " (too large for its data)";
    fx::write_file(in, fx::read_file(bmp));

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        for (int k = 0; !stop; k++) {
            unlink(link_tmp.c_str());
            if (link(k % 2 ? bmp.c_str() : jpeg.c_str(), link_tmp.c_str()) == 0)
                rename(link_tmp.c_str(), in.c_str());
        }
    });
    int flips = 0, refusals = 0, others = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < until) {
        if (quilm_flip_h(in.c_str(), out.c_str()) == 1)
            fx::read_file(out) == flipped ? flips++ : others++;
        else
            quilm_last_error() == refused ? refusals++ : others++;
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(others, 0) << flips << " flips, " << refusals << " refusals";
    EXPECT_GT(flips + refusals, 0);
}

TEST_F(Bounds, InPlaceForTheLongestNamesTheFileSystemTakes)
{
    const std::string name = dir / (std::string(250, 'n') + ".png");
    fx::write_png(name, fx::pattern(3, 2));
    ASSERT_EQ(quilm_flip_v(name.c_str(), name.c_str()), 1) << quilm_last_error();
    EXPECT_EQ(fx::decode(name), fx::place(fx::pattern(3, 2), fx::FLIP_V));
}

}  // namespace
