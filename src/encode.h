// Encoding a raster to a file: which writer writes it.
#ifndef QUILM_ENCODE_H
#define QUILM_ENCODE_H

#include "raster.h"
#include "transform.h"

namespace quilm {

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
