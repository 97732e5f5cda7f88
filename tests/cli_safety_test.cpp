// The command-line tool and the files around it: no partial file under a
// signal or a full disk, temporary files of an earlier run said, links
// under -r left alone, owners kept in place, names shown escaped, and the
// input read from disk once.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_run.h"
#include "fixtures.h"

namespace {

using cli::outcome;
using cli::quilm;

struct Safety : ::testing::Test {
    fx::temp_dir dir;
    const fx::image img = fx::pattern(6, 4);
};

// The names in a folder, sorted.
std::set<std::string> names_in(const std::string &folder)
{
    std::set<std::string> names;
    DIR *d = opendir(folder.c_str());
    while (d && (errno = 0, true)) {
        struct dirent *e = readdir(d);
        if (!e)
            break;
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.insert(e->d_name);
    }
    if (d)
        closedir(d);
    return names;
}

void sleep_us(long us)
{
    struct timespec t = {us / 1000000, (us % 1000000) * 1000};
    nanosleep(&t, nullptr);
}

// The worker processes of a running tool.
std::vector<pid_t> children_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> kids;
    pid_t k;
    while (in >> k)
        kids.push_back(k);
    return kids;
}

TEST_F(Safety, SignalsDuringAnInPlaceBatchLeaveOriginalsOrWholeResults)
{
    // Pictures large enough that a run takes a while, each one different.
    const int count = 16;
    std::vector<std::string> names, args = {"flip-h", "-i", "-j", "4"};
    std::vector<fx::bytes> originals, flipped;
    for (int k = 0; k < count; k++) {
        const std::string name = "p" + std::to_string(k) + ".png";
        const fx::image p = fx::pattern(220 + k, 160);
        names.push_back(name);
        originals.push_back(fx::png_bytes(p));
        flipped.push_back(fx::png_bytes(fx::place(p, fx::FLIP_H)));
        args.push_back(dir / name);
    }
    auto restore = [&] {
        for (int k = 0; k < count; k++)
            fx::write_file(dir / names[k], originals[k]);
    };
    restore();
    const std::set<std::string> expected_names(names.begin(), names.end());

    // Whole runs, to know how long one takes at least; the signals then
    // come within its first half, mostly while files are being written.
    long run_us = 0;
    for (int k = 0; k < 3; k++) {
        restore();
        struct timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        ASSERT_EQ(quilm(args).status, 0);
        clock_gettime(CLOCK_MONOTONIC, &t1);
        const long us = (t1.tv_sec - t0.tv_sec) * 1000000L + (t1.tv_nsec - t0.tv_nsec) / 1000;
        run_us = k == 0 || us < run_us ? us : run_us;
    }

    std::mt19937 random(12345);
    const int signals[] = {SIGTERM, SIGINT, SIGHUP};
    int ended_by_signal = 0;
    for (int round = 0; round < 30; round++) {
        restore();
        const int sig = signals[round % 3];
        // SIGINT as a terminal sends it, to the whole group; the others
        // to the tool alone, which passes them on.  Every fifth round a
        // single worker is hit instead.
        const bool whole_group = sig == SIGINT, one_worker = round % 5 == 4;
        const pid_t pid = cli::spawn(args);
        ASSERT_GT(pid, 0);
        sleep_us((long)(random() % (unsigned long)(run_us / 2 + 1)));
        if (one_worker) {
            std::vector<pid_t> kids = children_of(pid);
            if (!kids.empty())
                kill(kids[random() % kids.size()], SIGTERM);
        } else {
            kill(whole_group ? -pid : pid, sig);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        SCOPED_TRACE("round " + std::to_string(round) + ", signal " + std::to_string(sig));
        if (one_worker) {
            // The others go on; the run says the one file failed.
            EXPECT_TRUE(WIFEXITED(status)) << status;
        } else if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), sig);
            ended_by_signal++;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        EXPECT_EQ(names_in(dir.path), expected_names);
        for (int k = 0; k < count; k++) {
            const fx::bytes now = fx::read_file(dir / names[k]);
            EXPECT_TRUE(now == originals[k] || now == flipped[k]) << names[k];
        }
    }
    // Most rounds end by the signal, not by the run's end (24 could).
    EXPECT_GE(ended_by_signal, 8);
}

// A tmpfs of `size`, unmounted at the end; `mounted` false where the test
// may not mount one.
struct small_fs {
    fx::temp_dir dir;
    bool mounted = false;
    explicit small_fs(const char *size)
    {
        mounted = mount("quilm-cli-test", dir.path.c_str(), "tmpfs", 0, size) == 0;
    }
    ~small_fs()
    {
        if (mounted)
            umount2(dir.path.c_str(), MNT_DETACH);
    }
};

TEST_F(Safety, FullDiskUnderOutputFolderLeavesOnlyWholeResults)
{
    small_fs fs("size=160k");
    if (!fs.mounted)
        GTEST_SKIP() << "mounting a small tmpfs needs root (" << strerror(errno) << ")";
    // Twelve results of about 30 kB each: some fit, the rest do not.
    std::vector<std::string> args = {"flip-v", "-j", "3", "-o", fs.dir / "out"};
    std::vector<fx::bytes> expected;
    for (int k = 0; k < 12; k++) {
        const fx::image p = fx::pattern(90 + k, 80);
        const std::string in = dir / ("p" + std::to_string(k) + ".bmp");
        fx::write_bmp(in, p);
        args.push_back(in);
        expected.push_back(fx::bmp_bytes(fx::place(p, fx::FLIP_V)));
    }
    outcome o = quilm(args);
    EXPECT_EQ(o.status, 1);
    const std::set<std::string> left = names_in(fs.dir / "out");
    size_t whole = 0;
    for (int k = 0; k < 12; k++) {
        const std::string name = "p" + std::to_string(k) + ".bmp";
        if (!left.count(name))
            continue;
        EXPECT_EQ(fx::read_file(fs.dir / "out/" + name), expected[k]) << name;
        whole++;
    }
    EXPECT_EQ(left.size(), whole) << "something else was left";
    EXPECT_GT(whole, 0u);
    EXPECT_LT(whole, 12u);
    // Each missing result is said, with the system's reason.
    std::istringstream lines(cli::messages(o.err));
    std::string line;
    size_t said = 0;
    while (std::getline(lines, line)) {
        EXPECT_NE(line.find(strerror(ENOSPC)), std::string::npos) << line;
        said++;
    }
    EXPECT_EQ(said, 12 - whole);
}

TEST_F(Safety, TemporaryFilesOfAnEarlierRunAreSaidOnceForEachFolder)
{
    const std::string photos = dir / "photos", out = dir / "out";
    mkdir(photos.c_str(), 0755);
    mkdir(out.c_str(), 0755);
    fx::write_png(photos + "/a.png", img);
    fx::write_png(photos + "/b.png", img);
    // Ours: the library's and the tool's names, and an earlier release's.
    // Not ours: five or seven characters, or others than letters and digits.
    const std::vector<std::string> ours = {".quilm-Ab12Cd", ".quilm-Zz9Yy8.jpg",
                                           "a.png.quilm-q1W2e3"};
    const std::vector<std::string> others = {".quilm-abcde.jpg", ".quilm-abcdefg", ".quilm-ab_def",
                                             "quilm-Ab12Cd.png"};
    for (const std::string &n : ours)
        fx::write_file(photos + "/" + n, {'x'});
    for (const std::string &n : others)
        fx::write_file(photos + "/" + n, {'x'});
    fx::write_file(out + "/.quilm-Ou7pu7.png", {'x'});

    // In place, the folder is said once for its two files, and -r takes
    // none of ours as a picture (one ends in .jpg).
    outcome o = quilm({"flip-h", "-r", "-i", photos});
    EXPECT_EQ(o.status, 1);  // the files not ours that look like pictures fail
    const std::string said = "quilm: temporary files of an earlier run in " + photos +
                             ": .quilm-Ab12Cd, .quilm-Zz9Yy8.jpg, a.png.quilm-q1W2e3\n";
    EXPECT_EQ(o.err.find(said), 0u) << o.err;
    EXPECT_EQ(o.err.find("temporary files", said.size()), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find(".quilm-Zz9Yy8.jpg", said.size()), std::string::npos) << o.err;
    EXPECT_EQ(fx::decode(photos + "/a.png"), fx::place(img, fx::FLIP_H));
    // They are said, never removed: another run may be writing them.
    for (const std::string &n : ours)
        EXPECT_TRUE(fx::exists(photos + "/" + n)) << n;

    // The folder results go to is the one looked at.
    o = quilm({"flip-h", "-o", out, photos + "/b.png"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(cli::messages(o.err),
              "quilm: temporary files of an earlier run in " + out + ": .quilm-Ou7pu7.png\n");
    o = quilm({"flip-h", photos + "/b.png", dir / "c.png"});
    EXPECT_EQ(o.err, "");
}

TEST_F(Safety, RecursionLeavesLinksAloneAndANamedLinkIsFollowed)
{
    const std::string tree = dir / "tree", outside = dir / "outside.png", out = dir / "out";
    mkdir(tree.c_str(), 0755);
    mkdir((dir / "elsewhere").c_str(), 0755);
    fx::write_png(tree + "/a.png", img);
    fx::write_png(outside, img);
    fx::write_png(dir / "elsewhere/b.png", img);
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/link.png").c_str()), 0);
    ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (tree + "/folder").c_str()), 0);
    const fx::bytes before = fx::read_file(outside);

    outcome o = quilm({"flip-h", "-r", "-i", tree});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(cli::summary(o.err), "1 of 1 done (1 re-encoded), 0 failed");
    EXPECT_EQ(fx::decode(tree + "/a.png"), fx::place(img, fx::FLIP_H));
    EXPECT_EQ(fx::read_file(outside), before);
    EXPECT_EQ(fx::read_file(dir / "elsewhere/b.png"), fx::png_bytes(img));
    o = quilm({"flip-h", "-r", "-o", out, tree});
    EXPECT_EQ(names_in(out), std::set<std::string>{"a.png"});

    // Named, a link is followed: the file it names is replaced and the
    // link stays a link.
    o = quilm({"flip-h", "-i", tree + "/link.png"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(fx::decode(outside), fx::place(img, fx::FLIP_H));
    struct stat st;
    ASSERT_EQ(lstat((tree + "/link.png").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(Safety, InPlaceKeepsTheOwnerAndTheMode)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    const fx::image photo = fx::smooth(23, 15);
    const struct {
        const char *name;
        fx::bytes data;
        std::vector<std::string> args;
    } cases[] = {
        // A tag change, a re-encode with the metadata put back, a PNG
        // through the library, a copy stripped.
        {"tagged.jpg", fx::jpeg_with_orientation(photo, 1), {"rotate", "90"}},
        {"sideways.jpg", fx::jpeg_with_orientation(photo, 6), {"auto-orient"}},
        {"drawing.png", fx::png_bytes(img), {"flip-h"}},
        {"upright.jpg", fx::jpeg_with_orientation(photo, 1), {"auto-orient", "--strip"}},
    };
    for (const auto &c : cases) {
        const std::string path = dir / c.name;
        fx::write_file(path, c.data);
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(path.c_str(), 0640), 0);
        const long long was = cli::inode(path);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-v", "-i", path});
        outcome o = quilm(args);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_NE(cli::inode(path), was) << c.name << ": not replaced";
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u) << c.name;
        EXPECT_EQ(st.st_gid, 65534u) << c.name;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << c.name;
    }
}

TEST_F(Safety, ControlCharactersInNamesAreShownEscaped)
{
    // ESC and BEL, a newline, a backslash, a byte that is no UTF-8 and a
    // C1 control in UTF-8 (CSI); accents stay as they are.
    const std::string raw = "a\x1b[31mred\x07\nb\\c\xff\xc2\x9b" "\xc3\xa9.png";
    const std::string esc = "a\\x1b[31mred\\x07\\nb\\\\c\\xff\\xc2\\x9b\xc3\xa9.png";
    const std::string missing = dir / ("gone-" + raw), present = dir / raw;
    fx::write_png(present, img);

    outcome o = quilm({"flip-h", missing, dir / "out.png"});
    EXPECT_EQ(o.err, "quilm: cannot read input file: " + dir / ("gone-" + esc) + ": " +
                         strerror(ENOENT) + "\n");
    o = quilm({"flip-h", "-v", "-j", "1", "-i", present});
    EXPECT_EQ(o.out, dir / esc + ": re-encoded\n");
    o = quilm({"flip-h", present, dir / ("x" + raw)});
    EXPECT_EQ(o.status, 0) << o.err;
    o = quilm({"flip-h", "-i", present, present});  // a usage error names it too
    EXPECT_EQ(o.err.substr(0, o.err.find('\n')), "quilm: file named twice: " + dir / esc);

    // The progress line, where a terminal would obey them.
    const std::string seen = cli::on_terminal({"flip-v", "-j", "1", "-i", present, missing}, 200);
    EXPECT_EQ(seen.find("\x1b[31m"), std::string::npos) << seen;
    EXPECT_EQ(seen.find('\a'), std::string::npos) << seen;
    EXPECT_NE(seen.find(dir / esc), std::string::npos) << seen;
}

// The bytes each file was read for, by its path, from a trace made with
// -y (each descriptor shown with the file it names): the reads of every
// file but the system's own (shared libraries, /proc, /sys, /dev).
std::map<std::string, long long> bytes_read(const std::string &log)
{
    std::map<std::string, long long> by_file;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find_first_not_of("0123456789 ");
        if (at == std::string::npos)
            continue;
        const size_t paren = line.find('(', at);
        const std::string call = line.substr(at, paren == std::string::npos ? 0 : paren - at);
        if (call != "read" && call != "pread64" && call != "readv" && call != "preadv" &&
            call != "preadv2")
            continue;
        const size_t open = line.find('<', paren), close = line.find('>', open);
        const size_t eq = line.rfind(") = ");
        if (open == std::string::npos || close == std::string::npos || eq == std::string::npos)
            continue;
        const std::string file = line.substr(open + 1, close - open - 1);
        if (file.find(".so") != std::string::npos || cli::starts_with(file, "/proc/") ||
            cli::starts_with(file, "/sys/") || cli::starts_with(file, "/dev/"))
            continue;
        const long long got = atoll(line.c_str() + eq + 4);
        if (got > 0)
            by_file[file] += got;
    }
    return by_file;
}

bool have_strace()
{
    return system("strace -V >/dev/null 2>&1") == 0;
}

// The tool run under strace, tracing `calls` into `log` with each
// descriptor's file shown; whether it succeeded.
bool traced(const std::vector<std::string> &args, const std::string &calls, const std::string &log)
{
    // (The leak checker of a sanitizer build cannot run under ptrace.)
    std::string cmd = "ASAN_OPTIONS=detect_leaks=0 strace -f -y -o " + log + " -e trace=" + calls +
                      " " QUILM_TOOL_PATH;
    for (const std::string &a : args)
        cmd += " '" + a + "'";
    return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

TEST_F(Safety, TheInputIsOpenedOnceAndEachByteReadOnce)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    const std::string tagged = dir / "tagged.jpg", drawing = dir / "drawing.png",
                      log = dir / "trace";
    fx::write_file(tagged, fx::jpeg_with_orientation(fx::smooth(23, 15), 6));
    fx::write_png(drawing, img);
    // Each path the tool takes: a re-encode with the metadata put back, a
    // tag change, the library's own re-encode, a copy, a turn at an angle.
    const std::vector<std::vector<std::string>> runs = {
        {"auto-orient", "-v", tagged, dir / "o1.jpg"},
        {"rotate", "90", "-v", tagged, dir / "o2.jpg"},
        {"flip-h", "-v", "--re-encode", tagged, dir / "o3.jpg"},
        {"auto-orient", "-v", drawing, dir / "o4.png"},
        {"angle", "10", "-v", drawing, dir / "o5.png"},
    };
    for (const auto &args : runs) {
        ASSERT_TRUE(traced(args, "openat,read,pread64,readv,preadv,preadv2", log)) << args[0];
        std::ifstream in(log);
        std::string line;
        int opens = 0;
        const std::string input = args[args.size() - 2], quoted = "\"" + input + "\"";
        while (std::getline(in, line))
            opens += line.find("openat(") != std::string::npos &&
                     line.find(quoted) != std::string::npos;
        EXPECT_EQ(opens, 1) << args[0];
        // The input's bytes, read once, and read by no other way (a copy
        // of them in a memory file read again, say).
        long long total = 0;
        for (const auto &f : bytes_read(log))
            total += f.second;
        EXPECT_EQ(total, (long long)fx::read_file(input).size()) << args[0] << " " << args[1];
    }
}

TEST_F(Safety, OnlyAResultThatReplacesItsInputIsSynced)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    // A crash may cost a result that is not there yet, never the original:
    // the temporary file is synced before it takes the input's place, and
    // only then.
    const std::string a = dir / "a.png", tagged = dir / "tagged.jpg", log = dir / "trace";
    const fx::bytes photo = fx::jpeg_with_orientation(fx::smooth(23, 15), 1);
    fx::write_png(dir / "old.png", img);
    const struct {
        std::vector<std::string> args;
        int syncs;
    } cases[] = {
        {{"flip-h", "-i", a}, 1},
        {{"flip-h", a, dir / "./a.png"}, 1},              // IN OUT, one file
        {{"rotate", "90", "-i", tagged}, 1},              // the library's tag change
        {{"rotate", "90", tagged, dir / "twin.jpg"}, 1},  // another name of the input
        {{"flip-h", a, dir / "new.png"}, 0},
        {{"flip-h", a, dir / "old.png"}, 0},              // an earlier result replaced
        {{"flip-h", "-o", dir / "out", a}, 0},
        {{"rotate", "90", tagged, dir / "new.jpg"}, 0},
    };
    for (const auto &c : cases) {
        fx::write_png(a, img);
        fx::write_file(tagged, photo);
        unlink((dir / "twin.jpg").c_str());
        ASSERT_EQ(link(tagged.c_str(), (dir / "twin.jpg").c_str()), 0);
        ASSERT_TRUE(traced(c.args, "fsync,fdatasync,sync_file_range,syncfs", log)) << c.args.back();
        std::ifstream in(log);
        std::string line;
        int syncs = 0;
        while (std::getline(in, line))
            syncs += line.find("sync") != std::string::npos && line.find(" = 0") != std::string::npos;
        EXPECT_EQ(syncs, c.syncs) << c.args[0] << " " << c.args.back();
    }

    // An earlier result replaced without a sync takes its name as a rename
    // does: another name of the old file keeps it, and nothing else is left.
    const std::string old = dir / "old.png", keep = dir / "keep.png";
    fx::write_file(old, fx::png_bytes(fx::pattern(3, 2)));
    ASSERT_EQ(link(old.c_str(), keep.c_str()), 0);
    ASSERT_EQ(quilm({"flip-h", a, old}).status, 0);
    EXPECT_EQ(fx::decode(old), fx::place(img, fx::FLIP_H));
    EXPECT_EQ(fx::read_file(keep), fx::png_bytes(fx::pattern(3, 2)));
    for (const std::string &name : names_in(dir.path))
        EXPECT_EQ(name.find(".quilm-"), std::string::npos) << name;
}

}  // namespace
