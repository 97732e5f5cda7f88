// BMP files: the header as the decoder reads it, and a fast path that
// decodes the common uncompressed 24- and 32-bit files straight from the
// open file into the raster.
#ifndef QUILM_BMP_READER_H
#define QUILM_BMP_READER_H

#include <stddef.h>
#include <stdint.h>

#include "input.h"
#include "raster.h"

namespace quilm {

// A BMP header's fields as stb_image's loader takes them.  Bytes missing
// from the data read as 0, as they do in the decoder.
struct bmp_header {
    uint32_t width;
    uint32_t height;       // as stored: a top-down picture's negative height as its bit pattern
    int offset;            // of the pixels, or of the palette before them
    int header_size;       // 12, 40, 56, 108 or 124
    int bpp;
    int compression;       // 0 for the 12-byte header
    uint32_t masks[4];     // red, green, blue, alpha, as the decoder uses them
    int zero_alpha_opaque; // an alpha channel that is 0 everywhere becomes 255
    int extra_read;        // the decoder's count of bytes beside the header (14, or 26 with masks after it)
};

// Reads the header the way the decoder does; 0 when the decoder refuses
// it or does not take the file for a BMP at all.
int bmp_parse_header(const unsigned char *bytes, size_t length, bmp_header *h);

// Where the decoder stands once it has read the header: the bytes it has
// taken, counted as it counts them (one past the end once it has read
// beyond it).
size_t bmp_header_end(const bmp_header *h, size_t length);

// The picture's height in rows, as the decoder makes it from the stored
// value (2^31 for the one stored value without a positive counterpart).
uint32_t bmp_rows(const bmp_header *h);

// Decodes the input file when it is a complete
// uncompressed 24- or 32-bit BMP (BI_RGB, or BI_BITFIELDS with the
// standard masks) whose pixels follow the header directly, bottom-up or
// top-down: 1 with *out holding exactly the pixels stb_image decodes (a
// block from heap_block).  Every other file, and any read that comes up
// short, gives 0 with nothing allocated and no message, for the decoder
// to take.
int bmp_read(const input_file *in, raster *out);

}  // namespace quilm

#endif
