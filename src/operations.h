// Which way each operation takes with a file, told from its bytes: the
// rule the operations follow, for whoever needs to know it ahead (the
// command-line tool).
#ifndef QUILM_OPERATIONS_H
#define QUILM_OPERATIONS_H

#include <stddef.h>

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

}  // namespace quilm

#endif
