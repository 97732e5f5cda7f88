// The JPEG decoder of our own against stb_image on arbitrary bytes, as the
// library calls them: whenever ours takes a file, stb reading the same
// bytes through the library's callbacks decodes it without reading past
// their end, to exactly the same pixels.  Leaving a file to stb is always
// allowed.  The coefficient reader runs on the same bytes too.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "decode.h"
#include "jpeg_coefs.h"
#include "jpeg_decoder.h"
#include "fuzz_check.h"

using namespace quilm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The library hands the decoder only files that start so.
    if (size < 2 || data[0] != 0xFF || data[1] != 0xD8)
        return 0;
    jpeg_coefs c;
    if (jpeg_read_coefs(data, size, &c))
        jpeg_coefs_release(&c);
    check(c.block == nullptr);
    raster ours = {};
    if (!jpeg_decode(data, size, &ours)) {
        check(ours.pixels == nullptr);
        return 0;
    }
    const input_file in = input_memory(data, size);
    int w = 0, h = 0, past_end = 0;
    const char *reason = nullptr;
    unsigned char *ref = stb_decode_input(&in, &w, &h, &reason, &past_end);
    check(ref != nullptr && !past_end);
    check(w == ours.width && h == ours.height);
    check(memcmp(ref, ours.pixels, (size_t)w * h * 4) == 0);
    free(ref);
    free(ours.pixels);
    return 0;
}
