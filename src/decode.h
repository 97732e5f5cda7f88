// Decoding an input file to a raster: which decoder reads it, what it
// reads from, and the guards' refusals before it.
#ifndef QUILM_DECODE_H
#define QUILM_DECODE_H

#include <stddef.h>

#include "input.h"
#include "raster.h"

namespace quilm {

// How much of an input file its first read takes: enough for every header
// that is looked at before the rest is read.
const size_t input_head = (size_t)4 << 10;

// Decodes the input (of the detected `format`) to RGBA, from the bytes it
// holds and the open file beyond them.  Returns 1 with *out filled, or 0
// after "cannot decode image: %s (%s)".
int decode_image(input_file *in, int format, raster *out);

// The reason to refuse the input before any decoder sees it, or null.  A
// guard refuses a file only where the decoder, reading it, would come to a
// step it mishandles: overrun a table, allocate for data the file does not
// hold, or fill a picture far larger than the file's data can describe.
// Where the decoder refuses the file on its own before that step, the
// guard leaves it to the decoder and its reason.
const char *decode_refusal(const input_file *in, int format);

// stb_image on the whole input, read through the callbacks decode_image
// gives it: the RGBA pixels, or null with its reason; *past_end tells
// whether it read beyond the end (where it goes on with zeros).  For the
// tests and fuzz targets that hold our own decoders against it.
unsigned char *stb_decode_input(const input_file *in, int *width, int *height, const char **reason,
                                int *past_end);

}  // namespace quilm

#endif
