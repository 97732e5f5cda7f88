// Lossless turns and mirrors of a JPEG in the DCT domain: the quantised
// coefficients are moved block by block and coded again, never taken to
// pixels, and only where the picture's size lets every block keep its
// place in the grid of MCUs (nothing is trimmed or shifted).
#ifndef QUILM_JPEG_TURN_H
#define QUILM_JPEG_TURN_H

#include <stddef.h>

#include "jpeg_coefs.h"
#include "transform.h"

namespace quilm {

// jpeg_turn_exact: whether `placement` can be made exactly in the DCT
// domain for a picture of this frame: every edge that the placement moves
// to the top or the left is a whole number of MCUs (8 x 8 pixels for one
// component, 8 h_max x 8 v_max for several).  An edge that stays at the
// right or the bottom, or goes there, may be partial.  1 or 0.
int jpeg_turn_exact(const jpeg_coefs *c, pix_placement placement);

// jpeg_turn: the JPEG of `length` bytes turned or mirrored as `placement`
// says, in the DCT domain.  Returns 1 with *out (a heap block the caller
// releases with free) and *out_length, or 0 with nothing allocated when
// the turn cannot be exact, the file is not one that jpeg_read_coefs
// takes, or memory runs out.  Writes no error text.
//
// The result has the source's coefficients moved: each block transposed
// for a placement that swaps width and height, and its odd rows or
// columns of coefficients negated for a mirror; each component's
// sampling factors swapped with the sides.  Every segment but the frame
// header, the Huffman tables and the scans is kept byte for byte and in
// order (APPn, COM, DRI, and DQT, whose tables are transposed with the
// coefficients where the sides swap); the EXIF block is not touched.  The
// scans become one baseline interleaved scan, coded with Huffman tables
// made for its coefficients, with restart markers at the source's
// interval.  A 16-bit quantisation table makes the frame SOF1, else it is
// SOF0.
int jpeg_turn(const unsigned char *bytes, size_t length, pix_placement placement,
              unsigned char **out, size_t *out_length);

// The same for coefficients already read from those bytes (or made to
// match their frame header: the same sides and number of components).
int jpeg_turn_coefs(const unsigned char *bytes, size_t length, const jpeg_coefs *c,
                    pix_placement placement, unsigned char **out, size_t *out_length);

}  // namespace quilm

#endif
