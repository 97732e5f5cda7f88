// The PNG encoder: 8-bit RGBA files byte for byte as stb_image_write 1.16
// writes them with its default settings (compression level 8, the filter
// chosen per row), from rows handed out a strip at a time.
#ifndef QUILM_PNG_WRITER_H
#define QUILM_PNG_WRITER_H

#include "pixel_rows.h"

namespace quilm {

// The picture as an 8-bit RGBA PNG, exactly as stb_image_write 1.16 writes it with its default
// settings.  Returns 1, or 0 when it cannot get memory (it then sets no message; the caller
// reports the failure).  Pictures whose filtered rows (width * 4 + 1 bytes each) come to more
// than INT_MAX bytes, which stb cannot write either, also give 0.
int png_write(const row_source *src, const byte_sink *out);

// What png_write may use beyond SSE2, when the processor has it.
enum {
    PNG_USE_CLMUL = 1,  // carry-less multiplication for the CRC
    PNG_USE_AVX2 = 2,   // the Adler-32 and the hashes in 32-byte steps
    PNG_USE_ALL = 3
};

// png_write using only the features in `allowed` (masked by what the
// processor has); png_write itself is png_write_using(src, out,
// PNG_USE_ALL).  The same bytes whatever is allowed.
int png_write_using(const row_source *src, const byte_sink *out, unsigned allowed);

}  // namespace quilm

#endif
