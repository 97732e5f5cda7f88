// EXIF Orientation of a JPEG file held in memory: read it, combine it with a
// turn or mirror, and rewrite it in place.  The functions report into a
// message buffer owned by the caller (formatted as by snprintf with its
// size) and never touch the library's error text.
#ifndef QUILM_EXIF_H
#define QUILM_EXIF_H

#include <stddef.h>
#include <stdint.h>

namespace quilm {

// TIFF's 16- and 32-bit numbers, big-endian where `big`, else little.
inline unsigned exif_rd16(const unsigned char *p, int big)
{
    return big ? (unsigned)(p[0] << 8 | p[1]) : (unsigned)(p[1] << 8 | p[0]);
}

inline uint32_t exif_rd32(const unsigned char *p, int big)
{
    if (big)
        return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 |
               (uint32_t)p[2] << 8 | p[3];
    return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 |
           (uint32_t)p[1] << 8 | p[0];
}

// Operations on the picture as shown; rows of the composition table.
enum {
    ORIENT_OP_IDENTITY = 0,
    ORIENT_OP_ROT90 = 1,    // a quarter turn counter-clockwise
    ORIENT_OP_ROT180 = 2,
    ORIENT_OP_ROT270 = 3,   // a quarter turn clockwise
    ORIENT_OP_FLIP_H = 4,   // mirror left-right
    ORIENT_OP_FLIP_V = 5    // mirror top-bottom
};

// The Orientation value (tag 0x0112, type SHORT) of IFD0 in the first APP1
// EXIF segment, exactly as stored, or 0 when none is found or the data is
// rejected (with a message in msg for a rejection).
int exif_parse_orientation(const unsigned char *data, size_t length,
                           char *msg, size_t msg_size);

// The orientation value that shows the unchanged pixels as the picture
// shown with `orientation` after operation `op`; 0 for any argument out of
// range (op above 5, orientation above 8, negatives) or orientation 0.
int exif_compose_orientation(int op, int orientation);

// Stores new_value in the first Orientation entry of IFD0, in the file's
// byte order: two bytes change, the length never does.  Returns 1 with
// *out_length = length on success or when there is no EXIF segment to
// change; 0 with a message (and *out_length untouched) otherwise.
int exif_rewrite_orientation(unsigned char *data, size_t length,
                             int new_value, size_t *out_length,
                             char *msg, size_t msg_size);

}  // namespace quilm

#endif
