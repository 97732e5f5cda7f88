// Edits of a JPEG's XMP packet that go with a turned picture: the
// orientation and the pixel dimensions, made in place in the APP1 segment
// without changing any length, so that the packet and every offset
// around it stay as they were.  Every byte is read only after a bound test
// has shown it to lie inside the segment.
#ifndef QUILM_XMP_EDIT_H
#define QUILM_XMP_EDIT_H

#include <stddef.h>

namespace quilm {

// Whether an APP1 segment (from its FF E1 on, `length` bytes available)
// holds the main XMP packet: "http://ns.adobe.com/xap/1.0/" and a zero
// byte after its length field.
int xmp_is_packet(const unsigned char *seg, size_t length);

struct xmp_changes {
    int orientation;    // 1..8: for tiff:Orientation; 0: left
    int width, height;  // > 0: for exif:PixelXDimension and tiff:ImageWidth,
                        // exif:PixelYDimension and tiff:ImageLength; 0: left
};

// Makes the changes in the packet of the APP1 segment, in place, where
// each can be made without changing a length.  A property may stand as an
// attribute (tiff:Orientation="6") or as an element
// (<tiff:Orientation>6</tiff:Orientation>), any number of times; comments,
// CDATA sections and text that only look like one are passed over.
//   - tiff:Orientation takes the new value where every value it has is a
//     single digit 1..8;
//   - each pair of dimensions (exif:PixelXDimension with
//     exif:PixelYDimension, tiff:ImageWidth with tiff:ImageLength) takes
//     the new numbers where every value of the pair is a decimal number
//     with as many digits as its new one.
// Otherwise a property, or a pair, is left as it is.  Returns the number
// of values changed; 0 for a segment that holds no XMP packet.
int xmp_edit(unsigned char *seg, size_t length, const xmp_changes *changes);

}  // namespace quilm

#endif
