// The JPEG decoder of our own, which stands in for stb_image on the files
// cameras and phones write.
#ifndef QUILM_JPEG_DECODER_H
#define QUILM_JPEG_DECODER_H

#include <stddef.h>

#include "raster.h"

namespace quilm {

// Decodes the JPEG to 8-bit RGBA exactly as stb_image does, for the files
// it takes: baseline and progressive Huffman coding of 8-bit samples, one
// or three components with any sampling factors stb_image takes, restart
// intervals, APPn and COM segments.  Returns 1 with *out filled (pixels
// from heap_block, released with free); 0, with nothing allocated and no
// message, for any file it does not take or in which it meets anything
// unexpected (an error, a truncation, an unexpected marker, a feature it
// does not handle): the caller then gives the same bytes to stb_image.
// It allocates the raster, a strip of a few MCU rows and, for a
// progressive file, its coefficients, and only once the file's header
// shows it can describe a picture of that size.
int jpeg_decode(const unsigned char *bytes, size_t length, raster *out);

}  // namespace quilm

#endif
