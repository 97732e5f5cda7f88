// Which way each operation takes with a file, told from its bytes: the
// rule the operations follow, for whoever needs to know it ahead (the
// command-line tool); and the operations' flows on an input already open.
#ifndef QUILM_OPERATIONS_H
#define QUILM_OPERATIONS_H

#include <stddef.h>

#include "input.h"
#include "transform.h"

namespace quilm {

enum op_path {
    OP_PATH_TAG,     // a JPEG whose EXIF Orientation value alone changes
    OP_PATH_PIXELS,  // decoded, placed and encoded afresh
    OP_PATH_COPY     // written byte for byte
};

// A quarter turn or mirror of a file of these bytes, written as
// `out_format`.
op_path turn_path(const unsigned char *bytes, size_t length, int out_format);

// The placement that a quarter turn or mirror of operation code `op`
// (ORIENT_OP_ROT90 .. ORIENT_OP_FLIP_V) gives the stored pixels on its
// pixel path.
pix_placement turn_placement(int op);

// auto-orient of a file of these bytes.
op_path auto_orient_path(const unsigned char *bytes, size_t length);

// The placement that auto-orient gives the stored pixels of a file of
// these bytes on its pixel path (PIX_AS_IS where it copies the file).
pix_placement auto_orient_placement(const unsigned char *bytes, size_t length);

// The operations from the point where the input is open, with at least
// its first input_head bytes held (or all of it), for a caller that opened
// it itself (the public functions, and the tool, which decides on the
// bytes first): each recognises the format, holds all the bytes where its
// public function does (a JPEG; and for auto-orient, which may copy the
// file, any file), and from there does exactly what that function does,
// with the same messages, naming in->path as the input.  Each closes the
// input before it returns: 1, or 0 with the message.
//
// run_turn: quilm_fixed, quilm_flip_h, quilm_flip_v, for the operation
// code `op` (ORIENT_OP_ROT90 .. ORIENT_OP_FLIP_V).
int run_turn(input_file *in, const char *output_path, int op);
int run_auto_orient(input_file *in, const char *output_path);
int run_angle(input_file *in, const char *output_path, float degrees, int red, int green, int blue);

}  // namespace quilm

#endif
