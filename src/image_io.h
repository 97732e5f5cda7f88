// Image files to rasters and back: which decoder reads a file and which
// encoder writes a picture.
#ifndef QUILM_IMAGE_IO_H
#define QUILM_IMAGE_IO_H

#include "raster.h"
#include "transform.h"

namespace quilm {

// Reads the file (of the detected `format`) by its path and decodes it to
// RGBA.  Returns 1 with *out filled, or 0 after "cannot decode image:
// %s (%s)".
int decode_image(const char *path, int format, raster *out);

// Whether the writer for `format` can hold a width x height picture.
int encoder_can_hold(int width, int height, int format);

// Writes the picture, placed as asked, as `format`: JPEG at quality 92
// (alpha dropped), 8-bit RGBA PNG, or 32-bit BMP with alpha; in place when
// the output names the input.  Takes the picture's pixels and releases
// them, on every path, as soon as they are no longer needed.  Returns 1,
// or 0 after "failed to write output: %s" or "out of memory".
int encode_image(const char *path, raster *picture, pix_placement placement, int format,
                 int in_place);

}  // namespace quilm

#endif
