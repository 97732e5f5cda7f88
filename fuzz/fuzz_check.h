// What the fuzz targets share: a check that stops the run where
// libFuzzer sees it, and a decoder of our own held against stb_image.
#ifndef QUILM_FUZZ_CHECK_H
#define QUILM_FUZZ_CHECK_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "codec.h"
#include "raster.h"

inline void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// stb_image decodes the same bytes to the very sides and pixels of
// `ours`, which a decoder of our own took; both are released.
inline void check_same_as_stb(const uint8_t *data, size_t size, quilm::raster *ours)
{
    int w = 0, h = 0;
    const char *reason = nullptr;
    unsigned char *ref = quilm::stb_decode_memory(data, size, &w, &h, &reason);
    check(ref != nullptr);
    check(w == ours->width && h == ours->height);
    check(memcmp(ref, ours->pixels, (size_t)w * h * 4) == 0);
    free(ref);
    free(ours->pixels);
    ours->pixels = nullptr;
}

#endif
