// The command-line tool on batches: jobs, output folders, recursion, times,
// standard streams, the path each file took and --lossless-only.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli_run.h"
#include "fixtures.h"

namespace {

using cli::outcome;
using cli::quilm;

// The lines of `text` sorted, with one folder's name put for another.
std::vector<std::string> lines_with(std::string text, const std::string &from,
                                    const std::string &to)
{
    // Each search starts again at the front of the text, so the loop ends only if `to` does not
    // contain `from`. The callers keep to this: their two folders differ in the ending, "-one"
    // against "-four", so a replaced path no longer matches.
    for (size_t at; (at = text.find(from)) != std::string::npos;)
        text.replace(at, from.size(), to);
    // Sorting drops the order of the lines, so a run with four jobs can be compared with a run
    // with one, whichever file finishes first.
    return cli::sorted_lines(text);
}

// GoogleTest builds a new fixture for each test, so every test starts with its own temporary
// folder and may use the same file names as the others.
struct Batch : ::testing::Test {
    fx::temp_dir dir;
    const fx::image img = fx::pattern(6, 4);
    const fx::image photo = fx::smooth(24, 16);  // whole 8 x 8 blocks: DCT turns are exact
    // 23 is 2 * 8 + 7 and 15 is 8 + 7, so the last column and the last row of blocks are partly
    // filled. The tests use this picture where a turn of the pixels has to end in a re-encode.
    const fx::image odd = fx::smooth(23, 15);    // part blocks on both edges
};

// Runs the same inputs with -j 1 and -j 4 into two folders, then compares status, messages and
// files. The inputs mix good, broken and missing files, so that failures among the jobs are
// covered too.
TEST_F(Batch, JobsGiveTheSameFilesAndMessagesAsOne)
{
    std::vector<std::string> files;
    for (int k = 0; k < 12; k++) {
        std::string name = dir / ("f" + std::to_string(k));
        switch (k % 4) {
        // k is a multiple of 4 here, so 1 + k % 8 gives Orientation 1, 5 and 1 for k = 0, 4 and 8:
        // two upright photos and one to turn.
        case 0: fx::write_file(name += ".jpg", fx::jpeg_with_orientation(photo, 1 + k % 8)); break;
        case 1: fx::write_png(name += ".png", fx::pattern(5 + k, 3)); break;
        case 2: fx::write_file(name += ".jpg", fx::jpeg_bytes(photo)); break;
        // A JPEG's start marker and the first byte of the next one, with no picture behind them.
        // The cases k = 3, 7 and 11 come here, which makes three broken files.
        default: fx::write_file(name += ".jpg", {0xFF, 0xD8, 0xFF}); break;
        }
        files.push_back(name);
    }
    // The thirteenth input does not exist, so it fails under both commands.
    files.push_back(dir / "missing.jpg");
    // auto-orient copies the broken files; flip-h cannot decode them.
    const struct {
        // The two counts add up to the 13 inputs. auto-orient loses just the missing file, 1 + 12;
        // flip-h loses the three broken ones as well, 4 + 9. A change to the list of files must
        // change these numbers too.
        const char *command;
        size_t failed, done;
    } commands[] = {{"auto-orient", 1, 12}, {"flip-h", 4, 9}};
    for (const auto &c : commands) {
        const char *command = c.command;
        outcome runs[2];
        // A folder for each run keeps the first run's results from standing in for the second's.
        // Just the ending differs, which lets lines_with turn one run's messages into the other's.
        const std::string outs[2] = {dir / (std::string(command) + "-one"),
                                     dir / (std::string(command) + "-four")};
        const char *jobs[2] = {"1", "4"};
        for (int r = 0; r < 2; r++) {
            std::vector<std::string> args = {command, "-v", "-j", jobs[r], "-o", outs[r]};
            args.insert(args.end(), files.begin(), files.end());
            runs[r] = quilm(args);
        }
        EXPECT_EQ(runs[0].status, 1) << command;
        EXPECT_EQ(runs[1].status, 1) << command;
        // Standard error holds one line for each failure and then the summary, hence the one
        // added.
        EXPECT_EQ(cli::sorted_lines(runs[0].err).size(), c.failed + 1) << runs[0].err;
        EXPECT_EQ(lines_with(runs[0].err, outs[0], outs[1]), cli::sorted_lines(runs[1].err));
        EXPECT_EQ(cli::sorted_lines(runs[0].out).size(), c.done) << runs[0].out;
        EXPECT_EQ(lines_with(runs[0].out, outs[0], outs[1]), cli::sorted_lines(runs[1].out));
        for (const std::string &f : files) {
            // The name keeps its leading slash, so it can be put straight after a folder's path.
            std::string name = f.substr(f.rfind('/'));
            // Compared before any reading: an input that failed must have left no result in either
            // folder, and one that was done must have a result in both.
            ASSERT_EQ(fx::exists(outs[0] + name), fx::exists(outs[1] + name)) << name;
            if (fx::exists(outs[0] + name)) {
                EXPECT_EQ(fx::read_file(outs[0] + name), fx::read_file(outs[1] + name)) << name;
            }
        }
    }
}

TEST_F(Batch, OutputFolderKeepsNamesAndRecursionKeepsTheTree)
{
    const std::string src = dir / "src", out = dir / "out", extra = dir / "extra.png";
    // Parents come before their children, since mkdir makes one level at a time.
    for (const char *d : {"src", "src/sub", "src/sub/deeper", "src/empty"})
        mkdir((dir / d).c_str(), 0755);
    const char *images[] = {"a.jpg", "sub/b.PNG", "sub/deeper/c.bmp", "sub/d.jpeg"};
    // This is the one input with an Orientation to undo. The others have none, so auto-orient
    // hands their bytes on.
    fx::write_file(src + "/a.jpg", fx::jpeg_with_orientation(photo, 6));
    fx::write_png(src + "/sub/b.PNG", img);
    fx::write_bmp(src + "/sub/deeper/c.bmp", img);
    fx::write_file(src + "/sub/d.jpeg", fx::jpeg_bytes(photo));
    fx::write_file(src + "/sub/notes.txt", {'n', 'o', '\n'});
    fx::write_png(extra, img);

    // Files found under src keep their path below it, so sub/b.PNG becomes out/sub/b.PNG, while
    // extra.png was named itself and lands at the top of out.
    outcome o = quilm({"auto-orient", "-r", "-o", out, src, extra});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(cli::messages(o.err), "");
    for (const char *rel : images) {
        const std::string one = dir / "one";
        // The expected bytes come from a run on the single file, so this checks that a batch
        // changes nothing in the result. The file `one` is written anew for each picture.
        ASSERT_EQ(quilm({"auto-orient", src + "/" + rel, one}).status, 0);
        EXPECT_EQ(fx::read_file(out + "/" + rel), fx::read_file(one)) << rel;
    }
    EXPECT_EQ(fx::read_file(out + "/extra.png"), fx::read_file(extra));
    EXPECT_FALSE(fx::exists(out + "/sub/notes.txt"));
    // A folder without pictures is not made in the output.
    EXPECT_FALSE(fx::exists(out + "/empty"));

    // Without -r a folder is a file that cannot be read, with a hint.
    o = quilm({"auto-orient", "-o", out, src});
    EXPECT_EQ(cli::messages(o.err), "quilm: cannot read input file: " + src + ": " +
                                         strerror(EISDIR) + " (give -r for the pictures in it)\n");

    // In place, every picture of the tree; other files as they were.
    o = quilm({"flip-h", "-r", "-i", src});
    EXPECT_EQ(o.status, 0) << o.err;
    // PNG and BMP keep pixels exactly, so the flip can be checked by equality.
    EXPECT_EQ(fx::decode(src + "/sub/b.PNG"), fx::place(img, fx::FLIP_H));
    EXPECT_EQ(fx::decode(src + "/sub/deeper/c.bmp"), fx::place(img, fx::FLIP_H));
    EXPECT_EQ(fx::read_file(src + "/sub/notes.txt"), fx::bytes({'n', 'o', '\n'}));
}

TEST_F(Batch, AnOutputFolderInsideTheInputIsNoInput)
{
    const std::string src = dir / "src", out = dir / "src/upright";
    mkdir(src.c_str(), 0755);
    // Orientation 6 on a picture with part blocks needs a re-encode; the PNG beside it is copied.
    // That gives the 1 and 1 of the summary below.
    fx::write_file(src + "/a.jpg", fx::jpeg_with_orientation(odd, 6));
    fx::write_png(src + "/b.png", img);
    // The second run finds the first one's results under src, and passes
    // them over rather than taking them as inputs that it would replace.
    for (int run = 0; run < 2; run++) {
        outcome o = quilm({"auto-orient", "-r", "-o", out, src});
        EXPECT_EQ(o.status, 0) << o.err;
        // Taking the first run's results as inputs would make the second run count 4 files instead
        // of 2.
        EXPECT_EQ(o.err, "2 of 2 done (1 re-encoded, 1 copied), 0 failed\n") << run;
    }
    EXPECT_FALSE(fx::exists(out + "/upright"));
    // Orientation 6 asks for a quarter turn, so the sides swap: 23 x 15 becomes 15 x 23.
    EXPECT_EQ(fx::decode(out + "/a.jpg").w, odd.h);
}

TEST_F(Batch, TheSummaryCountsThePathsTakenAndTheFailures)
{
    const std::string tagged = dir / "tagged.jpg", sideways = dir / "sideways.jpg",
                      plain = dir / "plain.jpg", drawing = dir / "drawing.png";
    fx::write_file(tagged, fx::jpeg_with_orientation(odd, 1));
    fx::write_file(sideways, fx::jpeg_with_orientation(odd, 3));
    fx::write_file(plain, fx::jpeg_bytes(odd));
    fx::write_png(drawing, img);
    // Only the half-turned photo needs work. The upright one, the one without a tag and the PNG
    // stay as they are, and gone.png does not exist: 1 + 3 done, 1 failed.
    outcome o = quilm({"auto-orient", "-i", tagged, sideways, plain, drawing, dir / "gone.png"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(cli::summary(o.err), "4 of 5 done (1 re-encoded, 3 unchanged), 1 failed");
    // Builds on the run above, which left `sideways` upright in place. It and `tagged` now turn by
    // their tag; the untagged JPEG with part blocks and the PNG are re-encoded.
    o = quilm({"rotate", "180", "-o", dir / "out", tagged, sideways, plain, drawing});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "4 of 4 done (2 lossless tag, 2 re-encoded), 0 failed\n");
    // Not with --quiet, and not for IN OUT.
    EXPECT_EQ(quilm({"rotate", "180", "-q", "-o", dir / "out", tagged}).err, "");
    EXPECT_EQ(quilm({"rotate", "180", tagged, dir / "one.jpg"}).err, "");
}

TEST_F(Batch, FoldersThatCannotBeReadOrMadeAreSaid)
{
    cli::run_with how;
    // Permission bits do not hold root back, so under root the tool is run as another user.
    if (geteuid() == 0)
        how.uid = 65534;
    if (geteuid() == 0 && !cli::others_reach(dir.path))
        GTEST_SKIP() << "user nobody cannot reach " << dir.path << " (TMPDIR)";
    const std::string src = dir / "src", shut = dir / "src/shut", ro = dir / "ro";
    // The user the tool runs as may not own this folder, and needs to enter it and write below it.
    chmod(dir.path.c_str(), 0777);
    mkdir(src.c_str(), 0777);
    mkdir(shut.c_str(), 0777);
    mkdir(ro.c_str(), 0555);
    chmod(src.c_str(), 0777);  // past the umask
    fx::write_png(src + "/a.png", img);
    // Written while the folder is still open; its mode goes to 0 two lines further on.
    fx::write_png(shut + "/b.png", img);
    chmod((src + "/a.png").c_str(), 0666);
    chmod(shut.c_str(), 0);
    // A user who is not root may still have rights that pass over the mode bits. Then no EACCES
    // would come and the test could show nothing.
    if (geteuid() != 0 && access(shut.c_str(), R_OK) == 0)
        GTEST_SKIP() << "permissions do not hold for this user";
    outcome o = quilm({"flip-v", "-r", "-i", src}, how);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(cli::messages(o.err), "quilm: cannot read folder: " + shut + ": " + strerror(EACCES) + "\n");
    // The folder that cannot be read costs the run its status, but the picture beside it is still
    // flipped.
    EXPECT_EQ(fx::decode(src + "/a.png"), fx::place(img, fx::FLIP_V));

    // Two messages follow from one cause: making the folder is refused with EACCES, and writing
    // into the folder that is not there then gives ENOENT.
    o = quilm({"flip-v", "-o", ro + "/new", src + "/a.png"}, how);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(cli::messages(o.err), "quilm: cannot create folder: " + ro + "/new: " +
                                         strerror(EACCES) + "\nquilm: failed to write output: " +
                                         ro + "/new/a.png: " + strerror(ENOENT) + "\n");
    // Opened again so that an ordinary user can list and empty it when the temporary folder is
    // cleared away.
    chmod(shut.c_str(), 0755);
}

TEST_F(Batch, PreserveGivesTheSourcesTimes)
{
    // Nanoseconds: 1000000000 seconds and 123456789 more. The odd fraction shows up a time that
    // was cut to whole seconds or microseconds on the way.
    const long long when = 1000000000123456789LL;
    const std::string tagged = dir / "tagged.jpg", plain = dir / "plain.jpg",
                      drawing = dir / "drawing.png", out = dir / "out";
    fx::write_file(tagged, fx::jpeg_with_orientation(photo, 6));
    fx::write_file(plain, fx::jpeg_bytes(photo));
    fx::write_png(drawing, img);
    for (const std::string &f : {tagged, plain, drawing})
        cli::set_times(f, when);
    // Re-encoded, copied and turned: each result takes its source's time.
    ASSERT_EQ(quilm({"auto-orient", "-p", "-o", out, tagged, plain, drawing}).status, 0);
    for (const char *name : {"/tagged.jpg", "/plain.jpg", "/drawing.png"})
        EXPECT_EQ(cli::mtime_ns(out + name), when) << name;
    ASSERT_EQ(quilm({"rotate", "90", "--preserve", "-i", tagged, drawing}).status, 0);
    EXPECT_EQ(cli::mtime_ns(tagged), when);
    EXPECT_EQ(cli::mtime_ns(drawing), when);
    // The counter-check: without the option the result has a time of its own, so the equalities
    // above are the option's doing.
    ASSERT_EQ(quilm({"rotate", "90", tagged, dir / "late.jpg"}).status, 0);
    EXPECT_NE(cli::mtime_ns(dir / "late.jpg"), when);
}

TEST_F(Batch, StandardInputAndOutput)
{
    const std::string tagged = dir / "tagged.jpg", drawing = dir / "drawing.png",
                      out = dir / "out.png", upright = dir / "upright.jpg";
    fx::write_file(tagged, fx::jpeg_with_orientation(photo, 6));
    fx::write_png(drawing, img);
    // The result from file to file is what the run through the standard streams must match byte
    // for byte.
    ASSERT_EQ(quilm({"auto-orient", tagged, upright}).status, 0);

    cli::run_with from_tagged;
    from_tagged.stdin_file = tagged;
    outcome o = quilm({"auto-orient", "-", "-"}, from_tagged);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(fx::bytes(o.out.begin(), o.out.end()), fx::read_file(upright));

    cli::run_with from_drawing;
    from_drawing.stdin_file = drawing;
    o = quilm({"rotate", "90", "-", out}, from_drawing);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(fx::decode(out), fx::place(img, fx::TURN90));

    // Out in the input's format, and what it got said on standard error.
    o = quilm({"flip-h", "-v", drawing, "-"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(fx::decode(fx::bytes(o.out.begin(), o.out.end())), fx::place(img, fx::FLIP_H));
    // With the picture on standard output, the -v line goes to standard error; on standard output
    // it would end up in the picture's bytes.
    EXPECT_EQ(o.err, drawing + " -> -: re-encoded\n");
    o = quilm({"auto-orient", "-v", "-", "-"}, from_drawing);
    EXPECT_EQ(fx::bytes(o.out.begin(), o.out.end()), fx::read_file(drawing));
    EXPECT_EQ(o.err, "- -> -: copied\n");

    // The decoder's reason names standard input as the user did.
    fx::bytes cut = fx::png_bytes(img);
    // Half of the file still has the PNG signature, so it is known as a PNG and fails in decoding.
    cut.resize(cut.size() / 2);
    cli::run_with from_cut;
    from_cut.stdin_file = dir / "cut.png";
    fx::write_file(from_cut.stdin_file, cut);
    o = quilm({"flip-h", "-", out}, from_cut);
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(cli::starts_with(o.err, "quilm: cannot decode image: - (")) << o.err;

    // A named pipe is read as standard input is.
    const std::string pipe = dir / "pipe.png";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    const fx::bytes b = fx::png_bytes(img);
    // Opening a pipe for writing waits until a reader opens it. A process of its own does the
    // writing, so that this one can go on to start the reader.
    const pid_t writer = fork();
    if (writer == 0) {
        FILE *fp = fopen(pipe.c_str(), "wb");
        // _exit leaves without running the destructors and exit handlers copied from the test
        // process, which share its temporary folder and its buffered output.
        _exit(fp && fwrite(b.data(), 1, b.size(), fp) == b.size() && fclose(fp) == 0 ? 0 : 1);
    }
    o = quilm({"flip-v", pipe, out});
    int status = -1;
    waitpid(writer, &status, 0);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(fx::decode(out), fx::place(img, fx::FLIP_V));
}

TEST_F(Batch, VerboseSaysThePathEachFileTook)
{
    const std::string tagged = dir / "tagged.jpg", plain = dir / "plain.jpg",
                      odd_tagged = dir / "odd-tagged.jpg", odd_plain = dir / "odd-plain.jpg",
                      drawing = dir / "drawing.png", out = dir / "out";
    fx::write_file(tagged, fx::jpeg_with_orientation(photo, 6));
    fx::write_file(plain, fx::jpeg_bytes(photo));
    fx::write_file(odd_tagged, fx::jpeg_with_orientation(odd, 6));
    fx::write_file(odd_plain, fx::jpeg_bytes(odd));
    fx::write_png(drawing, img);
    const std::string dct = "lossless DCT";
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"rotate", "90", tagged, out + ".jpg"}, tagged + " -> " + out + ".jpg: lossless tag\n"},
        {{"rotate", "90", tagged, out + ".png"}, tagged + " -> " + out + ".png: re-encoded\n"},
        {{"flip-v", plain, out + ".jpg"}, plain + " -> " + out + ".jpg: " + dct + "\n"},
        {{"flip-v", "--re-encode", plain, out + ".jpg"},
         plain + " -> " + out + ".jpg: re-encoded\n"},
        {{"flip-v", odd_plain, out + ".jpg"}, odd_plain + " -> " + out + ".jpg: re-encoded\n"},
        {{"flip-h", drawing, out + ".png"}, drawing + " -> " + out + ".png: re-encoded\n"},
        {{"auto-orient", tagged, out + ".jpg"}, tagged + " -> " + out + ".jpg: " + dct + "\n"},
        {{"auto-orient", odd_tagged, out + ".jpg"},
         odd_tagged + " -> " + out + ".jpg: re-encoded\n"},
        {{"auto-orient", plain, out + ".jpg"}, plain + " -> " + out + ".jpg: copied\n"},
        {{"auto-orient", "-i", plain, drawing}, plain + ": unchanged\n" + drawing + ": unchanged\n"},
        {{"angle", "0", drawing, out + ".png"}, drawing + " -> " + out + ".png: re-encoded\n"},
    };
    for (auto &c : cases) {
        std::vector<std::string> args = c.args;
        // The options go right behind the command's name, before its own arguments: rotate -v -j 1
        // 90 ... One job keeps the two lines of the in-place case in the order of the inputs, as
        // the exact comparison needs.
        args.insert(args.begin() + 1, {"-v", "-j", "1"});
        outcome o = quilm(args);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, c.said);
    }
}

TEST_F(Batch, InPlaceAutoOrientLeavesAnUprightPhotoAlone)
{
    const std::string upright = dir / "upright.jpg", drawing = dir / "drawing.png";
    fx::write_file(upright, fx::jpeg_with_orientation(photo, 1));
    fx::write_png(drawing, img);
    const long long when = 1234567890123456789LL;
    for (const std::string &f : {upright, drawing})
        cli::set_times(f, when);
    // A file replaced by a new one under the same name gets another inode, so equal numbers show
    // that no such swap took place, even where -p would have put the time back.
    const long long inodes[2] = {cli::inode(upright), cli::inode(drawing)};
    // The options that carry times or metadata over must not cause a rewrite either; "-pv" also
    // gives two short options in one word.
    for (const char *options : {"-v", "-pv", "--keep-metadata"}) {
        outcome o = quilm({"auto-orient", options, "-i", upright, drawing});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(cli::inode(upright), inodes[0]) << options;
        EXPECT_EQ(cli::inode(drawing), inodes[1]) << options;
        EXPECT_EQ(cli::mtime_ns(upright), when) << options;
        EXPECT_EQ(cli::mtime_ns(drawing), when) << options;
    }
}

TEST_F(Batch, LosslessOnlySkipsWhatWouldBeReEncodedAsJpeg)
{
    const std::string tagged = dir / "tagged.jpg", plain = dir / "plain.jpg",
                      drawing = dir / "drawing.png";
    fx::write_file(tagged, fx::jpeg_with_orientation(photo, 1));
    fx::write_file(plain, fx::jpeg_bytes(odd));  // no exact DCT turn
    fx::write_png(drawing, img);
    const long long when = 1000000000LL * 1000000000LL;
    cli::set_times(plain, when);
    // Time, inode and bytes are noted before the run, to show afterwards that a skipped file was
    // not touched.
    const long long plain_inode = cli::inode(plain);
    const fx::bytes plain_bytes = fx::read_file(plain);

    outcome o = quilm({"rotate", "90", "--lossless-only", "-i", "-j", "2", tagged, plain, drawing});
    // A skipped file makes the status 1, although the summary counts 0 failed.
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "quilm: would be re-encoded, skipped: " + plain +
                         "\n2 of 3 done (1 lossless tag, 1 re-encoded), 1 skipped, 0 failed\n");
    EXPECT_EQ(fx::read_file(plain), plain_bytes);
    EXPECT_EQ(cli::mtime_ns(plain), when);
    EXPECT_EQ(cli::inode(plain), plain_inode);
    // The tagged JPEG turns losslessly; a PNG stays lossless as a PNG.
    EXPECT_EQ(fx::read_file(tagged)[fx::orientation_value_offset(fx::read_file(tagged))], 8);
    EXPECT_EQ(fx::decode(drawing), fx::place(img, fx::TURN90));
    // Into a JPEG it would be encoded afresh.
    o = quilm({"flip-h", "--lossless-only", drawing, dir / "drawing.jpg"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "quilm: would be re-encoded, skipped: " + drawing + "\n");
    EXPECT_FALSE(fx::exists(dir / "drawing.jpg"));
    // auto-orient too, where no lossless turn makes the photo upright.
    const std::string sideways = dir / "sideways.jpg";
    // Orientation 6 with part blocks on the edges: a re-encode is the way left, and the option
    // rules it out.
    fx::write_file(sideways, fx::jpeg_with_orientation(odd, 6));
    o = quilm({"auto-orient", "--lossless-only", sideways, dir / "upright.jpg"});
    EXPECT_EQ(o.err, "quilm: would be re-encoded, skipped: " + sideways + "\n");
    EXPECT_FALSE(fx::exists(dir / "upright.jpg"));
}

}  // namespace
