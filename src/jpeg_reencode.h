// A JPEG written with the quantisation tables and sampling factors of
// another JPEG, so that a photo that has to be encoded again keeps its
// size and look: the settings are read from the source file, turned with
// the picture where a placement swaps its sides, and the picture is
// written with them in one baseline scan with Huffman tables made for it.
#ifndef QUILM_JPEG_REENCODE_H
#define QUILM_JPEG_REENCODE_H

#include <stddef.h>
#include <stdint.h>

#include "pixel_rows.h"

namespace quilm {

// What a JPEG is written with.
struct jpeg_settings {
    int ncomp;              // 1 (grey) or 3 (Y, Cb, Cr)
    int h, v;               // the first component's sampling factors, each 1 or 2 (1 for
                            // grey); Cb and Cr have 1 x 1
    uint16_t quant[2][64];  // quantisers 1..65535, natural order (row by row): luma, chroma
                            // (the chroma table unused for grey)
    int precision16;        // whether a table holds a quantiser above 255; such a table is
                            // written with 16-bit values and the frame is then SOF1
};

// jpeg_settings_of: the settings of the JPEG of `length` bytes, as far as
// jpeg_write_settings can take them.  Returns 1 with *s filled, or 0 (*s
// untouched) where it cannot: a file without a frame header before its
// first scan, a frame that is not DCT-based with 8-bit samples (lossless,
// hierarchical, 12-bit), 2 or 4 components, sampling other than 1 x 1,
// 2 x 1, 1 x 2 or 2 x 2 for luma with 1 x 1 for both chromas, Cb and Cr on
// tables of their own, a table that is missing or holds a 0, or segments
// that run past the end of the bytes.  Reads the segments up to the first
// scan only, every field within `length`.  Grey has h = v = 1 whatever its
// frame says (one component is coded block by block either way), and its
// table in both places.
int jpeg_settings_of(const unsigned char *bytes, size_t length, jpeg_settings *s);

// jpeg_settings_transposed: the settings for the picture placed by a turn
// or mirror that swaps its width and height: h and v swapped, each table
// transposed (the quantiser of row r, column c moves to row c, column r).
void jpeg_settings_transposed(jpeg_settings *s);

// jpeg_write_settings: the picture as a baseline JPEG with these settings,
// for 1 to 65535 pixels each way: SOI, a JFIF APP0 (the one jpeg_write
// writes), DQT, SOF0 (SOF1 with 16-bit tables), the scan's DHT and SOS and
// its entropy-coded data, EOI, handed to the sink in one piece.  Colour is
// converted as JFIF defines it, chroma averaged over the boxes its
// sampling gives, the last row and column repeated to whole MCUs; grey
// writes the luma alone.  Alpha is dropped.  The rows are read in strips
// from the top, each row once; the quantised coefficients are held whole
// (2 bytes each: 3 bytes a pixel at 4:2:0, 6 at 4:4:4) until the Huffman
// tables are made from them.  Returns 1, or 0 when it cannot get memory
// or the sides or settings are outside the ranges above; it sets no
// message.
int jpeg_write_settings(const row_source *src, const byte_sink *out, const jpeg_settings *s);

}  // namespace quilm

#endif
