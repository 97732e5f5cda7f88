// Rotation by any angle: the canvas that holds the whole turned picture,
// and its pixels, sampled bilinearly from the source.
#ifndef QUILM_ANGLE_H
#define QUILM_ANGLE_H

#include "raster.h"

namespace quilm {

// The background pixel: each component clamped to 0..255, opaque.
void background_pixel(int red, int green, int blue, unsigned char out[4]);

// Where the canvas of a w x h source turned by `degrees` lies: its size,
// and the terms of the map from a canvas pixel's centre (i + 0.5, j + 0.5)
// to its sample position in the source,
//   u = ((c * (i + 0.5) + s * (j + 0.5)) + bx) - 0.5
//   v = (((-s) * (i + 0.5) + c * (j + 0.5)) + by) - 0.5.
struct angle_frame {
    int width, height;
    double c, s, bx, by;
};

angle_frame angle_geometry(int w, int h, float degrees);

// Bilinear sample at (u, v) in pixel-index coordinates, in single
// precision, horizontal pass first.
void sample_bilinear(const raster *src, double u, double v, unsigned char *out);

// Narrows [lo, hi) to the indices 0..n-1 where `inside` holds, for a
// predicate that is monotonic in the index and flips near `guess` (if it
// flips at all): the guess only shortens the walk to the exact place.
void angle_narrow(int n, double guess, bool (*inside)(const void *context, int i),
                  const void *context, int *lo, int *hi);

// The source turned counter-clockwise by `degrees` about its centre onto
// the whole-pixel box around the turned picture; canvas pixels whose
// centres fall outside the picture take `background`.  Returns 1 with
// *out filled, or 0 after "out of memory".
int angle_canvas(const raster *src, float degrees, const unsigned char background[4],
                 raster *out);

}  // namespace quilm

#endif
