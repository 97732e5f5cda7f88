// The settings of arbitrary bytes, and a picture written with them.  A
// file refused leaves the settings untouched; settings taken are within
// what the writer takes, a picture written with them (and one with its
// sides swapped, with them transposed) decodes with stb to its sides, and
// its own headers give the same settings back.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "codec.h"
#include "jpeg_reencode.h"
#include "fuzz_check.h"

using namespace quilm;

struct picture {
    int w, h;
    std::vector<unsigned char> px;
};

static const unsigned char *rows_of(const row_source *src, int y, int)
{
    const picture *p = (const picture *)src->state;
    return p->px.data() + (size_t)y * p->w * 4;
}

static void append(void *context, const void *data, size_t n)
{
    std::vector<unsigned char> *b = (std::vector<unsigned char> *)context;
    b->insert(b->end(), (const unsigned char *)data, (const unsigned char *)data + n);
}

// Writes a w x h picture with s and checks the result.
static void write_and_check(int w, int h, const jpeg_settings &s)
{
    picture p{w, h, std::vector<unsigned char>((size_t)w * h * 4)};
    for (size_t i = 0; i < p.px.size(); i++)
        p.px[i] = (unsigned char)(i * 37 + i / 29);
    const row_source src{w, h, rows_of, &p};
    std::vector<unsigned char> out;
    const byte_sink sink{append, &out};
    check(jpeg_write_settings(&src, &sink, &s) == 1);
    int dw = 0, dh = 0;
    const char *reason = nullptr;
    unsigned char *px = stb_decode_memory(out.data(), out.size(), &dw, &dh, &reason);
    check(px && dw == w && dh == h);
    free(px);
    jpeg_settings again;
    check(jpeg_settings_of(out.data(), out.size(), &again) == 1);
    check(again.ncomp == s.ncomp && again.h == s.h && again.v == s.v &&
          again.precision16 == s.precision16 &&
          memcmp(again.quant[0], s.quant[0], sizeof s.quant[0]) == 0 &&
          (s.ncomp == 1 || memcmp(again.quant[1], s.quant[1], sizeof s.quant[1]) == 0));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact-size copy, so that any read past the end is caught.
    std::vector<unsigned char> buf(data, data + size);
    jpeg_settings s;
    memset(&s, 0x5C, sizeof s);
    const jpeg_settings before = s;
    if (!jpeg_settings_of(buf.data(), buf.size(), &s)) {
        check(memcmp(&s, &before, sizeof s) == 0);
        return 0;
    }
    check(s.ncomp == 1 || s.ncomp == 3);
    check(s.h >= 1 && s.h <= 2 && s.v >= 1 && s.v <= 2);
    check(s.ncomp == 3 || (s.h == 1 && s.v == 1));
    int wide = 0;
    for (int t = 0; t < 2; t++)
        for (int k = 0; k < 64; k++) {
            check(s.quant[t][k] != 0);
            wide |= s.quant[t][k] > 255;
        }
    check(s.precision16 == wide);
    write_and_check(19, 13, s);
    jpeg_settings_transposed(&s);
    write_and_check(13, 19, s);
    return 0;
}
