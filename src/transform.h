// Quarter turns and mirrors of a raster: whole pixels moved, never
// blended.
#ifndef QUILM_TRANSFORM_H
#define QUILM_TRANSFORM_H

#include <stddef.h>

#include "pixel_rows.h"
#include "raster.h"

namespace quilm {

// The eight ways to place a picture by quarter turns and mirrors.
enum pix_placement {
    PIX_AS_IS,
    PIX_TURN_90,     // a quarter turn counter-clockwise
    PIX_TURN_180,
    PIX_TURN_270,    // a quarter turn clockwise
    PIX_FLIP_H,      // mirror left-right
    PIX_FLIP_V,      // mirror top-bottom
    PIX_TRANSPOSE,   // mirror about the main diagonal
    PIX_TRANSVERSE,  // mirror about the anti-diagonal
};

// The source placed into a new raster.  Returns 1 with *out filled, or 0
// after "out of memory"; the source stays the caller's either way.
int pix_place(const raster *src, pix_placement placement, raster *out);

// The width and height of the source once placed.
void pix_placed_size(const raster *src, pix_placement placement, int *width, int *height);

// The rows of a raster placed as asked, for an encoder: each strip of
// rows is made when the encoder asks for it, so that the placed raster is
// never built; a raster as it is hands out its own rows.
struct placed_rows {
    row_source rows;  // what the encoder reads
    const raster *src;
    ptrdiff_t start, col_step, row_step;
    unsigned char *strip;  // the rows made last, or null as it is
    int strip_y, strip_n;
};

// Returns 1 with *r ready, or 0 after "out of memory".
int placed_rows_open(placed_rows *r, const raster *src, pix_placement placement);
void placed_rows_close(placed_rows *r);

}  // namespace quilm

#endif
