// BMP files built field by field, in the layouts the decoder tells apart:
// 1- to 32-bit pixels, bottom-up or top-down, every header size, masks,
// palettes, and pixels placed after a gap.
#ifndef QUILM_TEST_BMP_FILES_H
#define QUILM_TEST_BMP_FILES_H

#include <stdint.h>

#include <vector>

#include "fixtures.h"

namespace fx {

struct bmp_layout {
    int bpp = 24;             // 1, 4, 8, 16, 24 or 32
    bool top_down = false;    // stored with a negative height
    int header_size = 40;     // 12, 40, 56, 108 or 124
    int compression = 0;      // 0 (BI_RGB) or 3 (BI_BITFIELDS)
    // Masks written for BI_BITFIELDS (after a 40- or 56-byte header, as the
    // decoder reads them) and in every 108- or 124-byte header.
    uint32_t masks[4] = {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u};
    int gap = 0;              // bytes between the header (or palette) and the pixels
};

// `img` as a BMP.  For 1, 4 and 8 bits each pixel's colour must be in the
// palette (RGB, alpha ignored), which is written whole; 16-bit pixels keep
// the top 5 bits of each component.
bytes bmp_file(const image &img, const bmp_layout &layout,
               const std::vector<uint32_t> &palette = {});

// A 16-bit picture's colours as the decoder widens them from 5 bits.
unsigned widened5(unsigned v);

}  // namespace fx

#endif
