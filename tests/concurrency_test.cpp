// Operations in several threads at once, each on its own files.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "quilm.h"

namespace {

TEST(Concurrency, EightThreadsProduceWhatOneWould)
{
    fx::temp_dir dir;
    const fx::image img = fx::pattern(40, 30);
    const fx::bytes photo = fx::jpeg_with_orientation(img, 1);
    const std::string png = dir / "src.png", jpg = dir / "src.jpg";
    fx::write_png(png, img);
    fx::write_file(jpg, photo);

    // What each kind of call gives when run alone.
    auto run = [&](int kind, const std::string &out) {
        switch (kind % 4) {
        case 0: return quilm_fixed(jpg.c_str(), out.c_str(), 270);
        case 1: return quilm_flip_v(png.c_str(), out.c_str());
        case 2: return quilm_angle(png.c_str(), out.c_str(), 17.5f, 0, 0, 255);
        default: return quilm_auto_orient(png.c_str(), out.c_str());
        }
    };
    std::vector<fx::bytes> expected;
    for (int kind = 0; kind < 4; kind++) {
        const std::string out = dir / ("expected" + std::to_string(kind) + ".png");
        // Kind 0 turns the JPEG and writes a JPEG; the other kinds write PNGs. A failed run ends
        // the test here, as the threads would have no result to be compared with.
        ASSERT_EQ(run(kind, kind == 0 ? dir / "expected0.jpg" : out), 1);
        expected.push_back(fx::read_file(kind == 0 ? dir / "expected0.jpg" : out));
    }

    const int threads = 8, rounds = 6;
    // One slot per thread, allocated before any thread starts, so each can count without a lock.
    std::vector<int> failures(threads, 0);
    std::vector<std::thread> pool;
    // The lambda copies t, which the loop goes on changing while earlier threads run.
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            for (int r = 0; r < rounds; r++) {
                // Neighbouring threads start on different kinds, so unlike operations overlap:
                // thread 3 in round 2 gets kind 5, which runs quilm_flip_v and is compared with
                // expected[1].
                int kind = t + r;
                // Thread and round are both in the name, so none of the 48 calls overwrites
                // another's output.
                const std::string out = dir / ("t" + std::to_string(t) + "-" + std::to_string(r) +
                                               (kind % 4 == 0 ? ".jpg" : ".png"));
                if (run(kind, out) != 1 || fx::read_file(out) != expected[kind % 4])
                    failures[t]++;
            }
        });
    for (std::thread &th : pool)
        th.join();
    for (int t = 0; t < threads; t++)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
