// Every operation on an arbitrary input file.  Each call returns 1 with an
// empty error text, or 0 with a message; outputs are read back in full.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "quilm.h"
#include "fuzz_check.h"

// Width and height from the header of a BMP the library wrote.
static bool bmp_size(const std::string &path, uint64_t *w, uint64_t *h)
{
    unsigned char head[26];
    FILE *f = fopen(path.c_str(), "rb");
    bool ok = f && fread(head, 1, sizeof head, f) == sizeof head;
    if (f)
        fclose(f);
    if (!ok)
        return false;
    auto le32 = [&](int i) {
        return (uint64_t)head[i] | (uint64_t)head[i + 1] << 8 | (uint64_t)head[i + 2] << 16 |
               (uint64_t)head[i + 3] << 24;
    };
    *w = le32(18);
    *h = le32(22);
    return true;
}

static const std::string &work_dir()
{
    static std::string dir = [] {
        const char *base = getenv("TMPDIR");
        std::string t = std::string(base && *base ? base : "/tmp") + "/quilm-fuzz-XXXXXX";
        check(mkdtemp(&t[0]) != nullptr);
        return t;
    }();
    return dir;
}

static void write_all(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    check(f && fwrite(data, 1, size, f) == size && fclose(f) == 0);
}

// The output file, read back byte by byte so that the sanitizers see
// every byte the library wrote.
static std::string read_back(const std::string &path)
{
    std::string b;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return b;
    int c;
    while ((c = fgetc(f)) != EOF)
        b.push_back((char)c);
    fclose(f);
    return b;
}

// A written output starts as its format does, or is the input itself.
static void check_output(const std::string &path, const char *signature, const std::string &input)
{
    const std::string b = read_back(path);
    check(b.compare(0, strlen(signature), signature) == 0 || b == input);
}

static bool outcome(int result)
{
    check(result == 0 || result == 1);
    check((result == 1) == (quilm_last_error()[0] == 0));
    return result == 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string &dir = work_dir();
    const std::string in = dir + "/in", again = dir + "/again";
    const std::string png = dir + "/out.png", jpg = dir + "/out.jpg", bmp = dir + "/out.bmp";
    write_all(in, data, size);
    const std::string input((const char *)data, size);
    static const char jpeg_start[] = "\xFF\xD8", png_start[] = "\x89PNG", bmp_start[] = "BM";

    // Work on a picture grows with its size: a first quarter turn shows
    // what the decoder makes of the file; a large picture goes through
    // nothing more, and the angle's canvas stays modest.  When that
    // decoding fails, every other one fails the same way.
    int first = quilm_fixed(in.c_str(), bmp.c_str(), 90);
    outcome(first);
    uint64_t w = 0, h = 0;
    if (first == 1) {
        check(bmp_size(bmp, &w, &h));
        check_output(bmp, bmp_start, "");
    }
    bool refused = first == 0 && strncmp(quilm_last_error(), "failed to write output", 22) != 0;
    bool small = refused || (first == 1 && w * h <= (1u << 18));
    bool modest_canvas = refused || (first == 1 && w + h <= 1024);
    if (small) {
        int angle = size ? data[0] * 3 - 300 : 90;
        if (outcome(quilm_fixed(in.c_str(), jpg.c_str(), angle)))
            check_output(jpg, jpeg_start, "");
        if (outcome(quilm_flip_h(in.c_str(), png.c_str())))
            check_output(png, png_start, "");
        if (outcome(quilm_flip_v(in.c_str(), jpg.c_str())))
            check_output(jpg, jpeg_start, "");
        if (outcome(quilm_auto_orient(in.c_str(), png.c_str())))
            check_output(png, png_start, input);
        write_all(again, data, size);
        if (outcome(quilm_flip_v(again.c_str(), again.c_str())))
            check_output(again, input.substr(0, 2).c_str(), "");
    }
    if (small && modest_canvas) {
        float degrees = size > 1 ? (float)data[1] * 1.7f - 200.0f : 33.0f;
        if (outcome(quilm_angle(in.c_str(), png.c_str(), degrees, 300, -4, 77)))
            check_output(png, png_start, "");
    }
    for (const std::string *p : {&png, &jpg, &bmp, &again})
        unlink(p->c_str());
    return 0;
}
