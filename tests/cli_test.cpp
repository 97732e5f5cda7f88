// The command-line tool: its commands, usage, help, messages with their
// reasons, and the progress line.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_run.h"
#include "fixtures.h"

namespace {

using cli::on_terminal;
using cli::outcome;
using cli::quilm;
using cli::starts_with;

// Each test gets its own scratch folder, with a 6 by 4 picture that SetUp writes at `png` before
// the test body runs. `out` is just a name: no file is there until the tool writes one, so a test
// can check that it stayed absent. `dir` has to be declared first, since members are initialised
// in order and both names are built from it.
struct Cli : ::testing::Test {
    fx::temp_dir dir;
    const fx::image img = fx::pattern(6, 4);
    std::string png = dir / "in.png", out = dir / "out.png";
    void SetUp() override { fx::write_png(png, img); }
};

TEST_F(Cli, HelpVersionAndEachCommandsHelp)
{
    outcome help = quilm({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(starts_with(help.out, "usage: quilm COMMAND")) << help.out;
    for (const char *o : {"--jobs", "--output-dir", "--recursive", "--preserve", "--quiet",
                          "--verbose", "--lossless-only", "--keep-metadata", "--strip",
                          "--re-encode", "--max-pixels", "#rrggbb"})
        EXPECT_NE(help.out.find(o), std::string::npos) << o;
    EXPECT_EQ(help.err, "");
    // --version is answered even after a command that lacks its DEGREES, so it has to be handled
    // before the arguments are checked.
    outcome version = quilm({"rotate", "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "quilm 1.0.0\n");

    // A command's help tells its own usage and only the options it takes.
    const struct {
        const char *command, *usage;
        bool lossless_only, background;
    } commands[] = {
        {"rotate", "usage: quilm rotate DEGREES", true, false},
        {"flip-h", "usage: quilm flip-h", true, false},
        {"flip-v", "usage: quilm flip-v", true, false},
        {"auto-orient", "usage: quilm auto-orient", true, false},
        {"angle", "usage: quilm angle DEGREES", false, true},
    };
    for (const auto &c : commands) {
        outcome o = quilm({c.command, "--help"});
        EXPECT_EQ(o.status, 0) << c.command;
        EXPECT_TRUE(starts_with(o.out, c.usage)) << o.out;
        // Comparing presence with the flag fails both ways: when an option the command takes is
        // missing from its help, and when one it refuses is listed there.
        EXPECT_EQ(o.out.find("--lossless-only") != std::string::npos, c.lossless_only) << o.out;
        EXPECT_EQ(o.out.find("--background") != std::string::npos, c.background) << o.out;
    }
}

TEST_F(Cli, ManPageTellsEveryOptionOfTheHelp)
{
    std::ifstream page(QUILM_MAN_PAGE);
    std::stringstream text;
    text << page.rdbuf();
    // In roff a dash is written \-.
    std::string man;
    // Drops each backslash that stands before a dash, so that \-\-jobs in the page becomes --jobs
    // and can be found by the spelling the help uses. Other backslashes stay. The bound on i + 1
    // keeps a backslash at the very end from being looked past.
    for (size_t i = 0; i < text.str().size(); i++)
        if (!(text.str()[i] == '\\' && i + 1 < text.str().size() && text.str()[i + 1] == '-'))
            man += text.str()[i];
    std::istringstream help(quilm({"--help"}).out);
    std::string word;
    int seen = 0;
    while (help >> word) {
        if (!starts_with(word, "--"))
            continue;
        seen++;
        // The word is cut at the first comma or equals sign, so --name=VALUE is looked up as
        // --name. With neither in it, find_first_of gives npos and the whole word is used.
        EXPECT_NE(man.find(word.substr(0, word.find_first_of(",="))), std::string::npos) << word;
    }
    // Without a least count, a help text that came out empty would pass, as the loop would have
    // checked nothing.
    EXPECT_GE(seen, 12);
}

TEST_F(Cli, UsageErrorsExitTwoWithTheReasonAndAUsageLine)
{
    const std::string sub = dir / "sub";
    mkdir(sub.c_str(), 0755);
    mkdir((dir / "a").c_str(), 0755);
    mkdir((dir / "b").c_str(), 0755);
    mkdir((dir / "c").c_str(), 0755);
    mkdir((dir / "c/sub").c_str(), 0755);
    mkdir((dir / "b/sub").c_str(), 0755);
    // These four files set up the clashes below. a/x.png and b/x.png share a base name, so sending
    // both to one folder gives two results for one file. Recursing into c with b as the output
    // folder puts c/sub/x.png at b/sub/x.png, which is itself named as an input.
    fx::write_png(dir / "a/x.png", img);
    fx::write_png(dir / "b/x.png", img);
    fx::write_png(dir / "c/sub/x.png", img);
    fx::write_png(dir / "b/sub/x.png", img);
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "no command given"},
        {{"spin", png, out}, "unknown command 'spin'"},
        {{"rotate", "ninety", png, out}, "bad DEGREES 'ninety'"},
        {{"rotate", "45", png, out}, "degrees must be 90, 180 or 270 (got 45)"},
        {{"angle", "nan", png, out}, "angle must be finite (got nan)"},
        {{"angle", "-inf", png, out}, "angle must be finite (got -inf)"},
        {{"rotate", "90", png}, "give IN and OUT, --in-place FILE... or --output-dir DIR FILE..."},
        {{"flip-h", png, out, "extra"},
         "give IN and OUT, --in-place FILE... or --output-dir DIR FILE..."},
        {{"flip-v", "--sideways", png, out}, "unknown option '--sideways'"},
        {{"flip-v", "-x", png, out}, "unknown option '-x'"},
        {{"flip-v", "--in-place"}, "--in-place needs at least one FILE"},
        {{"flip-v", "--quiet=yes", png, out}, "option --quiet takes no value"},
        // Backgrounds: the forms, and numbers out of range.
        {{"angle", "30", png, out, "--background"}, "option --background needs a value"},
        {{"angle", "30", png, out, "-b", "1,2"},
         "bad background '1,2' (want R,G,B from 0 to 255, or #rrggbb)"},
        {{"angle", "30", png, out, "-b", "300,0,0"},
         "bad background '300,0,0' (want R,G,B from 0 to 255, or #rrggbb)"},
        {{"angle", "30", png, out, "--background=-5,0,0"},
         "bad background '-5,0,0' (want R,G,B from 0 to 255, or #rrggbb)"},
        {{"angle", "30", png, out, "-b", "#12345"},
         "bad background '#12345' (want R,G,B from 0 to 255, or #rrggbb)"},
        {{"angle", "30", png, out, "-b", "#12345g"},
         "bad background '#12345g' (want R,G,B from 0 to 255, or #rrggbb)"},
        // Options that do not apply to the command.
        {{"rotate", "90", png, out, "-b", "1,2,3"}, "option -b does not apply to rotate"},
        {{"auto-orient", "--background", "1,2,3", png, out},
         "option --background does not apply to auto-orient"},
        {{"angle", "9", "--lossless-only", png, out},
         "option --lossless-only does not apply to angle"},
        {{"flip-h", "-q", "-v", png, out}, "give --quiet or --verbose, not both"},
        {{"flip-h", "--strip", "--re-encode", png, out}, "give --strip or --re-encode, not both"},
        {{"flip-h", "--strip", "--keep-metadata", png, out},
         "give --strip or --keep-metadata, not both"},
        {{"flip-h", "--max-pixels", "ten", png, out},
         "bad --max-pixels 'ten' (want a number of pixels, 0 for no limit)"},
        {{"flip-h", "--max-pixels=-1", png, out},
         "bad --max-pixels '-1' (want a number of pixels, 0 for no limit)"},
        // An output name must say a format the tool writes, or none.
        {{"flip-h", png, dir / "x.gif"}, "unknown output extension '.gif' (want .jpg, .jpeg, .png or .bmp)"},
        {{"flip-h", png, dir / "x.JPG.tiff"},
         "unknown output extension '.tiff' (want .jpg, .jpeg, .png or .bmp)"},
        {{"flip-h", "-r", png, out}, "--recursive needs --in-place or --output-dir"},
        {{"flip-h", "-i", "-o", sub, png}, "give --in-place or --output-dir, not both"},
        {{"flip-h", "-j", "0", "-i", png}, "bad number of jobs '0' (want 1 or more)"},
        {{"flip-h", "-jx", "-i", png}, "bad number of jobs 'x' (want 1 or more)"},
        {{"flip-h", "-o", "", png}, "option -o needs a folder"},
        // Standard streams, and batches that would write one file twice.
        {{"flip-h", "-i", "-"}, "- names standard input or output only with IN OUT"},
        {{"flip-h", "-o", sub, "-"}, "- names standard input or output only with IN OUT"},
        {{"flip-h", "-p", "-", out}, "--preserve needs files, not -"},
        {{"flip-h", "-i", png, dir / "./in.png"}, "file named twice: " + dir / "./in.png"},
        {{"flip-h", "-o", sub, dir / "a/x.png", dir / "b/x.png"},
         "two results for one file: " + sub + "/x.png"},
        {{"flip-h", "-o", dir / "a", png, dir / "a/x.png", dir / "b/x.png"},
         "two results for one file: " + dir / "a/x.png"},
        {{"flip-h", "-r", "-o", dir / "b", dir / "c", dir / "b/sub/x.png"},
         "result would replace another input: " + dir / "b/sub/x.png"},
    };
    // The input is compared once after the loop, which covers the whole table: a case that wrote
    // to it before its usage error was found would show here.
    const fx::bytes before = fx::read_file(png);
    for (auto &c : cases) {
        outcome o = quilm(c.args);
        // The first case has no arguments, so args[0] and back() may not be touched for it.
        std::string what = c.args.empty() ? "(none)" : c.args[0] + " " + c.args.back();
        // Status 2 is for a command line that is refused; a file that fails during a run gives 1,
        // as the failure tests below expect.
        EXPECT_EQ(o.status, 2) << what;
        // Only the first line is compared with the reason. The usage line is looked for
        // separately, with a newline before it so that it must begin a line of its own.
        EXPECT_EQ(o.err.substr(0, o.err.find('\n')), "quilm: " + c.message) << what;
        EXPECT_NE(o.err.find("\nusage: quilm COMMAND"), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "");
    }
    EXPECT_FALSE(fx::exists(out));
    EXPECT_EQ(fx::read_file(png), before);
    EXPECT_FALSE(fx::exists(sub + "/x.png"));
}

TEST_F(Cli, EachCommandWritesItsResult)
{
    const struct {
        std::vector<std::string> args;
        fx::image expected;
    } cases[] = {
        {{"rotate", "90", png, out}, fx::place(img, fx::TURN90)},
        {{"rotate", "-90", png, out}, fx::place(img, fx::TURN270)},
        {{"flip-h", png, out}, fx::place(img, fx::FLIP_H)},
        {{"flip-v", "--", png, out}, fx::place(img, fx::FLIP_V)},
        {{"auto-orient", png, out}, img},
        {{"angle", "-180", png, out, "-b", "9,9,9"}, fx::place(img, fx::TURN180)},
    };
    // The cases share one output, so from the second on they also replace an existing file.
    // Turning by -90 is expected to equal 270, "--" ends the options, auto-orient leaves a picture
    // with no orientation as it was, and an angle of -180 must give the exact half turn with no
    // background showing.
    for (auto &c : cases) {
        outcome o = quilm(c.args);
        EXPECT_EQ(o.status, 0) << c.args[0] << ": " << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(fx::decode(out), c.expected) << c.args[0] << " " << c.args[1];
    }
    // The background reaches the canvas corners, in either form.
    for (const char *bg : {"--background=255,0,128", "-b#FF0080"}) {
        // Both forms name one colour: FF is 255, 00 is 0 and 80 is 128. After a turn by 45 degrees
        // the canvas corner lies outside the picture, so pixel (0, 0) is pure background, and
        // opaque.
        ASSERT_EQ(quilm({"angle", "45", bg, png, out}).status, 0) << bg;
        const unsigned char want[4] = {255, 0, 128, 255};
        EXPECT_EQ(0, memcmp(fx::decode(out).at(0, 0), want, 4)) << bg;
    }
}

// Runs the tool as an unprivileged user where the tests run as root, so
// that permissions hold.
cli::run_with unprivileged()
{
    // A uid of 0 means no change of user, so when the tests do not run as root the tool simply
    // runs as the current user, whom permissions already bind.
    cli::run_with how;
    if (geteuid() == 0)
        how.uid = 65534;
    return how;
}

TEST_F(Cli, FailuresSayThePathOnceAndTheSystemsReason)
{
    // Some cases run the tool as another user, who must be able to enter this folder and read the
    // picture. Otherwise they would fail on the input and not on the permission being tested.
    chmod(dir.path.c_str(), 0755);
    chmod(png.c_str(), 0644);
    const std::string missing = dir / "missing.png", folder = dir / "folder",
                      empty = dir / "empty.png", text = dir / "notes.txt",
                      broken = dir / "broken.png", locked = dir / "locked.png",
                      shut = dir / "shut", odd = dir / "odd.jpg";
    mkdir(folder.c_str(), 0755);
    // Mode 0555 lets others enter and list the folder but not create a file in it, so a write
    // there fails with EACCES.
    mkdir(shut.c_str(), 0555);
    fx::write_file(empty, {});
    fx::write_file(text, {'h', 'e', 'l', 'l', 'o', '\n'});
    fx::bytes cut = fx::png_bytes(img);
    // Half a PNG still begins with the PNG signature, so it is recognised as a picture and fails
    // in the decoder, unlike the text file, which is refused as an unsupported format.
    cut.resize(cut.size() / 2);
    fx::write_file(broken, cut);
    fx::write_png(locked, img);
    chmod(locked.c_str(), 0);
    // IFD0 whose first Orientation entry is a LONG and whose second, the
    // one the reader takes, a SHORT: the turn cannot rewrite it in place.
    fx::write_file(odd, fx::insert_after_soi(
                            fx::jpeg_bytes(img),
                            fx::app1_exif(fx::tiff_block(false, {fx::orientation_entry(false, 6, 4),
                                                                 fx::orientation_entry(false, 6)}))));
    // The expected reasons come from strerror, so the test follows the wording of the system it
    // runs on.
    const std::string noent = strerror(ENOENT), isdir = strerror(EISDIR),
                      denied = strerror(EACCES);
    const struct {
        std::vector<std::string> args;
        std::string message;
        bool unprivileged = false;
    } cases[] = {
        {{"flip-h", missing, out}, "cannot read input file: " + missing + ": " + noent},
        {{"flip-h", folder, out},
         "cannot read input file: " + folder + ": " + isdir +
             " (give -r with -i or -o for the pictures in it)"},
        {{"flip-h", empty, out}, "cannot read input file: " + empty + ": empty file"},
        {{"flip-h", locked, out}, "cannot read input file: " + locked + ": " + denied, true},
        {{"flip-h", text, out}, "unsupported input format: " + text},
        {{"flip-h", png, dir / "no/out.png"},
         "failed to write output: " + dir / "no/out.png" + ": " + noent},
        {{"flip-h", png, folder}, "failed to write output: " + folder + ": " + isdir},
        {{"flip-h", png, shut + "/out.png"},
         "failed to write output: " + shut + "/out.png" + ": " + denied, true},
        {{"rotate", "90", odd, dir / "odd-out.jpg"},
         "exif rewrite: Orientation not SHORT: " + odd},
        {{"auto-orient", "-", out}, "cannot read input file: -: empty file"},
    };
    // Root runs the tool as nobody, who must reach the scratch folder.
    const bool permissions_hold = geteuid() == 0 ? cli::others_reach(dir.path)
                                                 : access(locked.c_str(), R_OK) != 0;
    for (auto &c : cases) {
        // As root, permissions_hold says whether the other user can reach the scratch folder;
        // otherwise it says whether mode 0 really stops this user from reading. Where it is false
        // the expected denial could not be observed, so the case is skipped.
        if (c.unprivileged && !permissions_hold)
            continue;
        outcome o = quilm(c.args, c.unprivileged ? unprivileged() : cli::run_with());
        EXPECT_EQ(o.status, 1) << c.message;
        // The whole of standard error is compared, which also shows that a failure with IN and OUT
        // prints no usage text and no summary line.
        EXPECT_EQ(o.err, "quilm: " + c.message + "\n");
    }
    // The decoder's reason follows the path in brackets.
    outcome o = quilm({"flip-h", broken, out});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(starts_with(o.err, "quilm: cannot decode image: " + broken + " (")) << o.err;
    // The decoder's wording is not fixed here, so only the start of the message is compared. The
    // first and the last place of the path being the same proves that it is named once.
    EXPECT_EQ(o.err.find(broken), o.err.rfind(broken)) << o.err;

    // In place, into a folder that cannot be written: the original stays.
    const std::string inside = shut + "/in.png";
    // The folder is opened just long enough to put a picture in it. The picture itself is writable
    // by everyone, so the denial can only come from the closed folder, where the tool has to
    // create the new file before it takes the old one's place.
    chmod(shut.c_str(), 0755);
    fx::write_png(inside, img);
    chmod(inside.c_str(), 0666);
    chmod(shut.c_str(), 0555);
    if (permissions_hold) {
        o = quilm({"flip-h", "-i", inside}, unprivileged());
        EXPECT_EQ(cli::messages(o.err), "quilm: failed to write output: " + inside + ": " + denied + "\n");
        EXPECT_EQ(fx::decode(inside), img);
    }
}

// A tmpfs with no room left, for the disk-full messages.
struct full_fs {
    // Members are destroyed after the destructor's body has run, so the file system is unmounted
    // before `dir` goes.
    fx::temp_dir dir;
    bool mounted = false;
    full_fs()
    {
        // A failed mount is recorded, not reported, so that the test can skip itself; it reads
        // errno for the reason, so nothing that may change errno should come in between.
        mounted = mount("quilm-cli-test", dir.path.c_str(), "tmpfs", 0, "size=256k") == 0;
    }
    ~full_fs()
    {
        // MNT_DETACH takes the mount out of the folder tree at once, even if something still holds
        // a file on it.
        if (mounted)
            umount2(dir.path.c_str(), MNT_DETACH);
    }
    void fill()
    {
        FILE *fp = fopen((dir / "filler").c_str(), "wb");
        static const char block[4096] = {1};
        // Flushing after each block hands it to the kernel at once, so a lack of room shows in the
        // same pass. The loop ends at the first short write or failed flush, after at most 64
        // blocks, as 256k / 4096 is 64.
        while (fp && fwrite(block, 1, sizeof block, fp) == sizeof block && fflush(fp) == 0) {
        }
        if (fp)
            fclose(fp);
    }
};

TEST_F(Cli, DiskFullIsSaid)
{
    full_fs fs;
    if (!fs.mounted)
        GTEST_SKIP() << "mounting a small tmpfs needs root (" << strerror(errno) << ")";
    const std::string inside = fs.dir / "in.png", result = fs.dir / "out.png";
    // The picture has to be written before fill(), as there is no room for it afterwards.
    fx::write_png(inside, img);
    fs.fill();
    const std::string full = strerror(ENOSPC);
    outcome o = quilm({"flip-h", png, result});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "quilm: failed to write output: " + result + ": " + full + "\n");
    // In place, the new file needs room beside the old one, so this fails too, and the original
    // must still decode to the same picture. messages() takes off the summary line that a batch
    // adds.
    o = quilm({"flip-h", "--in-place", inside});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(cli::messages(o.err), "quilm: failed to write output: " + inside + ": " + full + "\n");
    EXPECT_EQ(fx::decode(inside), img);
}

TEST_F(Cli, FailuresLetTheOthersGoOnAndQuietSaysOnlyThem)
{
    const std::string a = dir / "a.png", missing = dir / "missing.png", c = dir / "c.png";
    fx::write_png(a, img);
    fx::write_png(c, img);
    // The missing file stands between two good ones, and one job takes them in order, so `c` being
    // flipped shows that the run went on after the failure.
    outcome o = quilm({"flip-h", "--in-place", "-j", "1", a, missing, c});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "quilm: cannot read input file: " + missing + ": " + strerror(ENOENT) +
                         "\n2 of 3 done (2 re-encoded), 1 failed\n");
    EXPECT_EQ(fx::decode(a), fx::place(img, fx::FLIP_H));
    EXPECT_EQ(fx::decode(c), fx::place(img, fx::FLIP_H));

    // This run must be refused before it touches a file. The check of `a` at the end relies on
    // that: the first run flipped it, the quiet run flips it back to `img`, and a flip here would
    // leave it mirrored.
    o = quilm({"flip-h", "-q", "-v", "-i", a, missing, c});
    EXPECT_EQ(o.status, 2);
    o = quilm({"flip-h", "-q", "-i", a, missing, c});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "quilm: cannot read input file: " + missing + ": " + strerror(ENOENT) + "\n");
    EXPECT_EQ(fx::decode(a), img);
}

// The lines drawn over each other: each piece between carriage returns,
// without the erase sequence.
std::vector<std::string> drawn_lines(const std::string &seen)
{
    std::vector<std::string> lines;
    std::string cur;
    // The loop goes one step past the end so that a last piece with no line end is kept too. The
    // end is tested before seen[i] is read.
    for (size_t i = 0; i <= seen.size(); i++) {
        if (i == seen.size() || seen[i] == '\r' || seen[i] == '\n') {
            // Empty pieces are dropped, so "\r\n" counts as one line end: "\r\033[Kab\r\n" gives
            // the single line "ab".
            if (!cur.empty())
                lines.push_back(cur);
            cur.clear();
        } else if (seen.compare(i, 3, "\033[K") == 0) {
            // The erase sequence has three characters: two are skipped here and the third by the
            // loop's own step.
            i += 2;
        } else {
            cur += seen[i];
        }
    }
    return lines;
}

TEST_F(Cli, ProgressLineFitsTheTerminalAndEndsWithTheFailures)
{
    // The name alone has 64 characters, more than the 40 columns of the first terminal, so it has
    // to be shortened.
    const std::string longer = dir / std::string(60, 'x') + ".png", b = dir / "b.png",
                      missing = dir / "missing.png";
    fx::write_png(longer, img);
    fx::write_png(b, img);
    int status = 0;
    std::string seen = on_terminal({"flip-v", "-j", "1", "--in-place", longer, b}, 40, &status);
    EXPECT_EQ(status, 0);
    std::vector<std::string> lines = drawn_lines(seen);
    // Two progress lines and the summary. One job keeps the files in the order given, so each line
    // can be compared by its place.
    ASSERT_EQ(lines.size(), 3u) << seen;
    EXPECT_TRUE(starts_with(lines[0], "[1/2] ...")) << lines[0];
    // One less than the 40 columns, since a line that fills the last column can wrap, and a
    // carriage return would then no longer go back to its start.
    EXPECT_EQ(lines[0].size(), 39u) << lines[0];
    // The same 39 characters: 6 for "[2/2] ", 3 for the dots, 20 for the end of the path and 10
    // for ", 0 failed". A path of up to 23 would fit whole, so this expects the scratch folder to
    // make `b` longer than that.
    EXPECT_EQ(lines[1], "[2/2] ..." + b.substr(b.size() - 20) + ", 0 failed");
    EXPECT_EQ(lines[2], "2 of 2 done (2 re-encoded), 0 failed");

    seen = on_terminal({"flip-v", "-j", "1", "--in-place", missing, b}, 200, &status);
    EXPECT_EQ(status, 1);
    lines = drawn_lines(seen);
    // The error message is a line of its own and comes before the progress line that first counts
    // it. The count then stays on the next file's line, though that file succeeds.
    ASSERT_EQ(lines.size(), 4u) << seen;
    EXPECT_TRUE(starts_with(lines[0], "quilm: cannot read input file: " + missing)) << lines[0];
    EXPECT_EQ(lines[1], "[1/2] " + missing + ", 1 failed");
    EXPECT_EQ(lines[2], "[2/2] " + b + ", 1 failed");
    EXPECT_EQ(lines[3], "1 of 2 done (1 re-encoded), 1 failed");

    // Not for one file, not with --quiet, and not on a pipe, where only
    // the summary is said.
    EXPECT_EQ(on_terminal({"flip-v", png, out}, 80, &status), "");
    EXPECT_EQ(on_terminal({"flip-v", "-q", "-i", png, b}, 80, &status), "");
    // The exact comparison also rules out carriage returns and erase sequences in what a pipe
    // receives.
    EXPECT_EQ(quilm({"flip-v", "--in-place", longer, b}).err, "2 of 2 done (2 re-encoded), 0 failed\n");
}

}  // namespace
