// What the encoders read and where their bytes go.  A picture reaches an
// encoder as a row source, so that it can come from a raster as it is or
// from a raster through a turn or a mirror, a strip at a time, without the
// turned raster ever being built.
#ifndef QUILM_PIXEL_ROWS_H
#define QUILM_PIXEL_ROWS_H

#include <stddef.h>

namespace quilm {

// Most rows an encoder asks for in one call.
const int row_source_max_rows = 16;

// A width x height picture, rows top to bottom, pixels R, G, B, A.
// rows(src, y, n) gives rows y .. y + n - 1 one after another without
// gaps (n * width * 4 bytes), for 0 <= y, 1 <= n <= row_source_max_rows
// and y + n <= height.  The pointer stays valid until the next call on the
// same source; the call cannot fail.
struct row_source {
    int width, height;
    const unsigned char *(*rows)(const row_source *src, int y, int n);
    const void *state;
};

// The encoders' output: every piece of the file, in order.  Failures of
// the write itself are the sink's business, not the encoder's.
//
// patch(context, offset, data, n), where the sink has it, overwrites n
// bytes already written, from `offset` bytes into the output (offset + n
// no more than what has been written); the output's end stays where it
// was.  A sink that cannot go back (a pipe, say) leaves it null, and an
// encoder that needs it then holds its output until it is complete.
struct byte_sink {
    void (*write)(void *context, const void *data, size_t n);
    void *context;
    void (*patch)(void *context, size_t offset, const void *data, size_t n) = nullptr;
};

}  // namespace quilm

#endif
