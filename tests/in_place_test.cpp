// Writing the result over the input: the original is replaced only by a
// complete result, and survives any failure byte for byte.
#include <dirent.h>
#include <fcntl.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "fixtures.h"
#include "quilm.h"

namespace {

using op_fn = std::function<int(const char *, const char *)>;

struct in_place_case {
    const char *what;
    const char *name;
    fx::bytes content;
    op_fn op;
    bool writes;  // false: the result is the input, and nothing is written
};

// One case for each way of writing: lossless, copy, pixel branch, angle.
std::vector<in_place_case> cases(int size)
{
    fx::image noise = fx::pattern(size, size);
    for (size_t i = 0; i < noise.px.size(); i++)
        noise.px[i] = (unsigned char)(i * 2654435761u >> 13);
    return {
        {"lossless turn", "photo.jpg", fx::jpeg_with_orientation(noise, 1),
         [](const char *i, const char *o) { return quilm_fixed(i, o, 90); }, true},
        {"copy", "photo.jpg", fx::jpeg_bytes(noise), quilm_auto_orient, false},
        {"pixel turn", "picture.png", fx::png_bytes(noise), quilm_flip_h, true},
        {"angle", "picture.png", fx::png_bytes(noise),
         [](const char *i, const char *o) { return quilm_angle(i, o, 30, 0, 0, 0); }, true},
    };
}

std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = d ? readdir(d) : nullptr)
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            names.push_back(e->d_name);
    if (d)
        closedir(d);
    return names;
}

TEST(InPlace, SameBytesAsWithTwoPaths)
{
    fx::temp_dir dir;
    for (auto &c : cases(48)) {
        const std::string in = dir / c.name, other = dir / ("other-" + std::string(c.name));
        fx::write_file(in, c.content);
        ASSERT_EQ(c.op(in.c_str(), other.c_str()), 1) << c.what;
        ASSERT_EQ(c.op(in.c_str(), in.c_str()), 1) << c.what << ": " << quilm_last_error();
        EXPECT_EQ(fx::read_file(in), fx::read_file(other)) << c.what;
        EXPECT_EQ(names_in(dir.path).size(), 2u) << c.what << ": a temporary file was left";
        remove(in.c_str());
        remove(other.c_str());
    }
}

TEST(InPlace, NothingToDoLeavesTheFileUntouched)
{
    // Upright already: no EXIF, Orientation 1, or a PNG.  Same inode,
    // same modification time, even for a file that cannot be written.
    fx::temp_dir dir;
    const fx::image img = fx::smooth(16, 8);
    const struct {
        const char *name;
        fx::bytes content;
    } files[] = {
        {"plain.jpg", fx::jpeg_bytes(img)},
        {"upright.jpg", fx::jpeg_with_orientation(img, 1)},
        {"drawing.png", fx::png_bytes(img)},
    };
    for (auto &f : files) {
        const std::string path = dir / f.name;
        fx::write_file(path, f.content);
        struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
        chmod(path.c_str(), 0444);
        struct stat before, after;
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        ASSERT_EQ(quilm_auto_orient(path.c_str(), path.c_str()), 1) << f.name << ": " << quilm_last_error();
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << f.name;
        EXPECT_EQ(after.st_mtim.tv_sec, 1000000000) << f.name;
        EXPECT_EQ(fx::read_file(path), f.content) << f.name;
        EXPECT_EQ(names_in(dir.path).size(), 1u) << f.name;
        remove(path.c_str());
    }
}

TEST(InPlace, ReplacementKeepsPermissionsAndLinks)
{
    fx::temp_dir dir;
    const std::string real = dir / "real.png", link = dir / "link.png";
    fx::write_png(real, fx::pattern(5, 3));
    chmod(real.c_str(), 0640);
    ASSERT_EQ(symlink("real.png", link.c_str()), 0);
    // The link names the same file: the file behind it is replaced.
    ASSERT_EQ(quilm_fixed(real.c_str(), link.c_str(), 180), 1) << quilm_last_error();
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(fx::decode(real), fx::place(fx::pattern(5, 3), fx::TURN180));
}

// A file system of 512 KiB, for as long as the test runs.
struct small_fs {
    fx::temp_dir dir;
    bool mounted = false;
    small_fs() { mounted = mount("quilm-test", dir.path.c_str(), "tmpfs", 0, "size=512k") == 0; }
    ~small_fs()
    {
        if (mounted)
            umount2(dir.path.c_str(), MNT_DETACH);
    }
    // Takes every free byte.
    void fill()
    {
        FILE *f = fopen((dir / "filler").c_str(), "wb");
        static const unsigned char block[4096] = {0};
        while (fwrite(block, 1, sizeof block, f) == sizeof block && fflush(f) == 0) {
        }
        fclose(f);
        // The last partial block may have gone through; make sure of a
        // full disk.
        f = fopen((dir / "filler2").c_str(), "wb");
        while (fputc(0, f) != EOF && fflush(f) == 0) {
        }
        fclose(f);
    }
};

TEST(InPlace, FullDiskLeavesTheOriginalIntact)
{
    small_fs fs;
    if (!fs.mounted)
        GTEST_SKIP() << "mounting a small tmpfs needs root (" << strerror(errno) << ")";
    for (auto &c : cases(96)) {
        const std::string in = fs.dir / c.name;
        fx::write_file(in, c.content);
        fs.fill();
        EXPECT_EQ(c.op(in.c_str(), in.c_str()), c.writes ? 0 : 1) << c.what;
        EXPECT_EQ(quilm_last_error(), c.writes ? "failed to write output: " + in : "") << c.what;
        EXPECT_EQ(fx::read_file(in), c.content) << c.what << ": the original changed";
        EXPECT_EQ(names_in(fs.dir.path).size(), 3u) << c.what << ": a temporary file was left";
        // With room again the same call succeeds.
        remove((fs.dir / "filler").c_str());
        remove((fs.dir / "filler2").c_str());
        EXPECT_EQ(c.op(in.c_str(), in.c_str()), 1) << c.what << ": " << quilm_last_error();
        remove(in.c_str());
    }
}

}  // namespace
