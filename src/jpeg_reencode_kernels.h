// The kernels of the JPEG encoder with a source's settings
// (jpeg_reencode.cpp), one variant each for plain loops, SSE2 and AVX2
// (jpeg_reencode_kernels.cpp), reached through kernel_table.  Every variant does the same float
// operations in the same order, so all give the plain loops' results to
// the bit.
#ifndef QUILM_JPEG_REENCODE_KERNELS_H
#define QUILM_JPEG_REENCODE_KERNELS_H

#include <stddef.h>
#include <stdint.h>

namespace quilm {

// jpeg_colour: n RGBA pixels at px (n a multiple of 8 h, h 1 or 2) to
// Y - 128 at y[0 .. n-1] and, unless cb is null, to Cb - 128 and Cr - 128
// summed over each h pixels across at cb and cr[0 .. n/h - 1]; those sums
// are added to what cb and cr hold where `add` is set, and stored
// otherwise.  The colour is JFIF's:
//   Y  =  0.299    R + 0.587    G + 0.114    B
//   Cb = -0.168736 R - 0.331264 G + 0.5      B + 128
//   Cr =  0.5      R - 0.418688 G - 0.081312 B + 128
typedef void jpeg_colour_fn(const unsigned char *px, int n, int h, int add, float *y, float *cb,
                            float *cr);

// jpeg_blocks: n blocks side by side in the 8 rows of floats at rows,
// `stride` floats apart (block i's columns 8 i .. 8 i + 7), each through
// the forward DCT (columns first, then rows), multiplied by scale, rounded
// to nearest (halves away from 0) and kept within +-1023: block i's 64
// coefficients at out + 64 i, column by column (the coefficient of
// vertical frequency u and horizontal frequency v at 8 v + u), scale in
// the same order.  Returns how many of the coefficients stored are not 0.
typedef size_t jpeg_blocks_fn(const float *rows, ptrdiff_t stride, int n, const float *scale,
                            int16_t *out);

}  // namespace quilm

#endif
