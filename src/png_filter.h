// The PNG writer's filtered rows, made as the compressor needs them.
#ifndef QUILM_PNG_FILTER_H
#define QUILM_PNG_FILTER_H

#include <stddef.h>

#include "pixel_rows.h"

namespace quilm {

// Zero bytes before each row copy: the pixel left of the first one.
const size_t png_row_front = 16;

// The rows as filtered bytes, each row its filter byte and then the row
// filtered, made as far as asked.  The raw rows are copied with a zero
// pixel before them, so that every byte of a row has the same left
// neighbours whatever the filter, and the row above the first one is all
// zero: that makes stb's filters for the first row the plain ones.
struct png_rows {
    const row_source *src;
    size_t row_bytes;
    int height;
    int y;                       // row being made, or the next to start
    const unsigned char *strip;  // rows strip_y .. strip_y + strip_n - 1
    int strip_y, strip_n;
    unsigned char *block;        // both row copies
    unsigned char *cur, *prev;   // after their png_row_front zero bytes
    int in_row;                  // the filter byte of row y is out
    int filter;
    size_t done;                 // bytes of row y filtered so far
};

// Ready to make the rows of src; 0 when there is no memory for the row
// copies.  Release with free(r->block).
int png_rows_open(png_rows *r, const row_source *src);
// Back to the first row.
void png_rows_restart(png_rows *r);
// Up to `room` more filtered bytes to dst, at least one while rows are
// left; up to 15 bytes past what it returns may be overwritten.
size_t png_rows_make(png_rows *r, unsigned char *dst, size_t room);

}  // namespace quilm

#endif
