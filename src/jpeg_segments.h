// A JPEG's segments, one at a time, as the file lays them out: what
// copies, edits and reads of its headers walk (not the decoders, which
// follow stb_image's own, more lenient walk).
#ifndef QUILM_JPEG_SEGMENTS_H
#define QUILM_JPEG_SEGMENTS_H

#include <stddef.h>

namespace quilm {

// A 16-bit field, most significant byte first, as JPEG stores them.
inline unsigned jpeg_be16(const unsigned char *p)
{
    return (unsigned)p[0] << 8 | p[1];
}

// Stores one; returns the byte after it.
inline unsigned char *jpeg_put_be16(unsigned char *p, unsigned v)
{
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
    return p + 2;
}

struct jpeg_segment {
    unsigned marker;            // its code, after the 0xFF
    size_t at;                  // offset of the 0xFF right before the code
    const unsigned char *body;  // the contents after the length field; null without one
    size_t size;                // bytes of the contents
    size_t end;                 // offset just past the segment
};

// The segment at *pos (2 after the start-of-image marker): a marker must
// stand there (0xFF, any number of fill bytes 0xFF, a code other than
// 0x00), and for every code but SOI, EOI, TEM and RSTn a length that
// counts itself and stays within the n bytes.  Returns 1 with *seg, *pos
// moved to its end; 0 where anything else stands or the bytes end, *pos
// unchanged.  The entropy-coded data after a start of scan is not stepped
// over: jpeg_entropy_end finds where it ends.
int jpeg_next_segment(const unsigned char *b, size_t n, size_t *pos, jpeg_segment *seg);

// The offset of the marker that ends the entropy-coded data from pos on
// (its first 0xFF): the first 0xFF followed by neither a stuffed 0x00, a
// restart marker nor a fill byte; n if none does.
size_t jpeg_entropy_end(const unsigned char *b, size_t n, size_t pos);

}  // namespace quilm

#endif
