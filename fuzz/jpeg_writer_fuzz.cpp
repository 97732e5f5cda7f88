// The JPEG encoder against stb_image_write's on arbitrary pictures: bytes
// 0 and 1 are the low bytes of the width and height less one, byte 2 their
// high bits (bits 0-1 the width's, bit 2 the height's: up to 1024 x 512,
// so that the output of noise fills the encoder's buffer and is handed
// over in the middle of the scan), the rest are the pixels, repeated as
// often as needed.  The rows are handed out through
// a strip of exactly the rows asked for, and every kernel this processor
// runs must give stb's bytes.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "codec.h"
#include "jpeg_writer.h"
#include "kernels.h"
#include "fuzz_check.h"

using namespace quilm;

struct strip_rows {
    int width, height;
    const unsigned char *pixels;
    std::vector<unsigned char> strip;
};

static const unsigned char *rows_in_strip(const row_source *src, int y, int n)
{
    strip_rows *s = (strip_rows *)src->state;
    check(y >= 0 && n >= 1 && n <= row_source_max_rows && y + n <= s->height);
    // A fresh block each time, so that a read of an earlier strip is caught.
    s->strip.assign(s->pixels + (size_t)y * s->width * 4,
                    s->pixels + (size_t)(y + n) * s->width * 4);
    s->strip.shrink_to_fit();
    return s->strip.data();
}

static void append(void *context, const void *data, size_t n)
{
    std::vector<unsigned char> *b = (std::vector<unsigned char> *)context;
    b->insert(b->end(), (const unsigned char *)data, (const unsigned char *)data + n);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const int w = 1 + (data[0] | (data[2] & 3) << 8), h = 1 + (data[1] | (data[2] >> 2 & 1) << 8);
    std::vector<unsigned char> px((size_t)w * h * 4);
    for (size_t i = 0; i < px.size(); i++)
        px[i] = size > 3 ? data[3 + i % (size - 3)] : 0;

    std::vector<unsigned char> want;
    byte_sink want_sink{append, &want};
    check(stb_write_jpg(&want_sink, w, h, px.data()) != 0);
    for (unsigned mask : {0u, CPU_ALL}) {
        kernels_restrict(mask);
        strip_rows s{w, h, px.data(), {}};
        row_source src{w, h, rows_in_strip, &s};
        std::vector<unsigned char> got;
        byte_sink sink{append, &got};
        check(jpeg_write(&src, &sink) == 1);
        check(got == want);
    }
    return 0;
}
