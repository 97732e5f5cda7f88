// The command-line tool: its commands, exit codes and messages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixtures.h"

extern char **environ;

namespace {

struct outcome {
    int status;
    std::string out, err;
};

std::string drain(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, (size_t)n);
    close(fd);
    return s;
}

// Runs the tool with `args`; standard output and error kept apart.
outcome quilm(const std::vector<std::string> &args)
{
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    std::vector<char *> argv = {const_cast<char *>(QUILM_TOOL_PATH)};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    EXPECT_EQ(posix_spawn(&pid, QUILM_TOOL_PATH, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    outcome o;
    o.err = drain(err[0]);
    o.out = drain(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
}

bool starts_with(const std::string &s, const std::string &prefix)
{
    return s.rfind(prefix, 0) == 0;
}

struct Cli : ::testing::Test {
    fx::temp_dir dir;
    const fx::image img = fx::pattern(6, 4);
    std::string png = dir / "in.png", out = dir / "out.png";
    void SetUp() override { fx::write_png(png, img); }
};

TEST_F(Cli, HelpAndVersion)
{
    outcome help = quilm({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(starts_with(help.out, "usage: quilm COMMAND")) << help.out;
    EXPECT_NE(help.out.find("auto-orient"), std::string::npos);
    EXPECT_EQ(help.err, "");
    outcome version = quilm({"rotate", "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "quilm 1.0.0\n");
}

TEST_F(Cli, UsageErrorsExitTwoWithAUsageLine)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"spin", png, out},
        {"rotate", "ninety", png, out},
        {"rotate", "90", png},
        {"flip-h", png, out, "extra"},
        {"angle", "30", png, out, "--background", "1,2"},
        {"angle", "30", png, out, "--background"},
        {"flip-v", "--in-place"},
        {"flip-v", "--sideways", png, out},
    };
    for (auto &args : cases) {
        outcome o = quilm(args);
        EXPECT_EQ(o.status, 2) << (args.empty() ? "" : args[0]);
        EXPECT_TRUE(starts_with(o.err, "quilm: ")) << o.err;
        EXPECT_NE(o.err.find("\nusage: quilm COMMAND"), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "");
    }
    EXPECT_FALSE(fx::exists(out));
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
    for (auto &c : cases) {
        outcome o = quilm(c.args);
        EXPECT_EQ(o.status, 0) << c.args[0] << ": " << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(fx::decode(out), c.expected) << c.args[0] << " " << c.args[1];
    }
    // The background reaches the canvas corners.
    ASSERT_EQ(quilm({"angle", "45", "--background=255,0,128", png, out}).status, 0);
    const unsigned char bg[4] = {255, 0, 128, 255};
    EXPECT_EQ(0, memcmp(fx::decode(out).at(0, 0), bg, 4));
}

TEST_F(Cli, FailuresNameTheFileAndTheOthersGoOn)
{
    const std::string a = dir / "a.png", missing = dir / "missing.png", c = dir / "c.png";
    fx::write_png(a, img);
    fx::write_png(c, img);
    outcome o = quilm({"flip-h", "--in-place", a, missing, c});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "quilm: " + missing + ": cannot read input file: " + missing + "\n");
    EXPECT_EQ(fx::decode(a), fx::place(img, fx::FLIP_H));
    EXPECT_EQ(fx::decode(c), fx::place(img, fx::FLIP_H));

    o = quilm({"rotate", "45", png, out});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "quilm: " + png + ": degrees must be 90, 180 or 270 (got 45)\n");
}

TEST_F(Cli, ProgressLineOnATerminalForSeveralFiles)
{
    const std::string a = dir / "a.png", b = dir / "b.png";
    fx::write_png(a, img);
    fx::write_png(b, img);
    // Standard error on a terminal; standard output too, which is fine.
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(QUILM_TOOL_PATH, "quilm", "flip-v", "--in-place", a.c_str(), b.c_str(), (char *)nullptr);
        _exit(127);
    }
    std::string seen = drain(master);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(seen.find("[1/2] " + a), std::string::npos) << seen;
    EXPECT_NE(seen.find("[2/2] " + b), std::string::npos) << seen;
    EXPECT_NE(seen.find("2 of 2 done"), std::string::npos) << seen;
    // Not on a pipe.
    EXPECT_EQ(quilm({"flip-v", "--in-place", a, b}).err, "");
}

}  // namespace
