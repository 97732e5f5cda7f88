// Entry points, the error text and the exported surface.
#include <gtest/gtest.h>
#include <stdio.h>

#include <set>
#include <string>

#include "fixtures.h"
#include "quilm.h"

namespace {

TEST(ErrorText, EmptyBeforeAnyCallAndNeverNull)
{
    // CTest runs each test in a process of its own: nothing ran before.
    ASSERT_NE(quilm_last_error(), nullptr);
    // The pointer is checked with an assertion first because the string comparison is meant for a
    // real empty string, and the second comparison shows that a successful init adds no text.
    EXPECT_STREQ(quilm_last_error(), "");
    EXPECT_EQ(quilm_init(), 1);
    EXPECT_STREQ(quilm_last_error(), "");
}

TEST(ErrorText, NullPathsRejectedByEveryOperation)
{
    fx::temp_dir dir;
    const std::string in = dir / "in.png", out = dir / "out.png";
    // The input is a sound PNG, so in the third pair the missing output path is the only thing
    // wrong.
    fx::write_png(in, fx::pattern(3, 2));
    const char *paths[][2] = {{nullptr, nullptr}, {nullptr, out.c_str()}, {in.c_str(), nullptr}};
    for (auto &p : paths) {
        // A braced list is evaluated from left to right, so the text read below is the one left by
        // quilm_angle, while the return values cover all five calls.
        int results[] = {
            quilm_fixed(p[0], p[1], 90),
            quilm_flip_h(p[0], p[1]),
            quilm_flip_v(p[0], p[1]),
            quilm_auto_orient(p[0], p[1]),
            quilm_angle(p[0], p[1], 30.0f, 0, 0, 0),
        };
        for (int r : results)
            EXPECT_EQ(r, 0);
        EXPECT_STREQ(quilm_last_error(), "input/output must not be NULL");
    }
    EXPECT_FALSE(fx::exists(out));
}

TEST(ErrorText, ClearedBySuccessInitAndCleanup)
{
    fx::temp_dir dir;
    const std::string in = dir / "in.png", out = dir / "out.png";
    fx::write_png(in, fx::pattern(3, 2));

    // Each block starts with a call that fails, so that there is text to clear; without it the
    // check for an empty string would prove nothing.
    EXPECT_EQ(quilm_flip_h(nullptr, nullptr), 0);
    EXPECT_EQ(quilm_flip_h(in.c_str(), out.c_str()), 1);
    EXPECT_STREQ(quilm_last_error(), "");

    EXPECT_EQ(quilm_flip_h(nullptr, nullptr), 0);
    quilm_cleanup();
    EXPECT_STREQ(quilm_last_error(), "");

    EXPECT_EQ(quilm_flip_h(nullptr, nullptr), 0);
    EXPECT_EQ(quilm_init(), 1);
    // A second init in a row must succeed as well.
    EXPECT_EQ(quilm_init(), 1);
    EXPECT_STREQ(quilm_last_error(), "");
    // Still usable after cleanup.
    quilm_cleanup();
    EXPECT_EQ(quilm_flip_v(in.c_str(), out.c_str()), 1);
}

TEST(ErrorText, LongMessageCutAt511Characters)
{
    std::string path = "/nonexistent/" + std::string(600, 'x');
    EXPECT_EQ(quilm_auto_orient(path.c_str(), "/tmp/unused.png"), 0);
    // The prefix has 24 characters and the path 13 + 600, which makes 637; the cut at 511 keeps
    // 474 of the x's.
    std::string expected = ("cannot read input file: " + path).substr(0, 511);
    EXPECT_EQ(std::string(quilm_last_error()), expected);
}

// The defined global symbols that `nm` lists for a library.
std::set<std::string> defined_symbols(const std::string &command)
{
    // Lines with fewer than three fields, such as the member headings and blank lines nm prints
    // for an archive, are skipped. If popen fails the set stays empty, which cannot equal the
    // expected names.
    std::set<std::string> names;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return names;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        char addr[64], type[8], name[400];
        // The widths are one less than the buffers, which leaves room for the terminating zero.
        if (sscanf(line, "%63s %7s %399s", addr, type, name) == 3)
            names.insert(name);
    }
    EXPECT_EQ(pclose(p), 0) << command;
    return names;
}

TEST(Exports, ExactlyTheEightFunctions)
{
    const std::set<std::string> expected = {
        "quilm_init",   "quilm_cleanup", "quilm_last_error",  "quilm_fixed",
        "quilm_flip_h", "quilm_flip_v",  "quilm_auto_orient", "quilm_angle",
    };
    // The shared library is read through its dynamic symbols and the archive through its external
    // ones. Sets are compared whole, so an extra name fails the test just as a missing one does.
    EXPECT_EQ(defined_symbols("nm -D --defined-only " QUILM_LIBRARY_PATH), expected);
    EXPECT_EQ(defined_symbols("nm -g --defined-only " QUILM_STATIC_LIBRARY_PATH), expected);
}

}  // namespace
