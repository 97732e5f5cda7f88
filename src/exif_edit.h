// Edits of a JPEG's EXIF block that go with a turned picture: the
// Orientation value, the pixel dimensions and the thumbnail, made on a
// copy of the APP1 segment.  Every field is read only after a bound test
// has shown it to lie inside the segment.
#ifndef QUILM_EXIF_EDIT_H
#define QUILM_EXIF_EDIT_H

#include <stddef.h>

namespace quilm {

// What becomes of the thumbnail (IFD1's JPEGInterchangeFormat).
enum exif_thumbnail_change {
    EXIF_THUMB_KEEP,     // left as it is
    EXIF_THUMB_DROP,     // IFD1 unlinked, its bytes cut off or zeroed
    EXIF_THUMB_REPLACE   // the new thumbnail put in its place
};

struct exif_changes {
    int orientation;          // 1..8: stored in IFD0's Orientation entries; 0: left
    int width, height;        // the picture's size for PixelXDimension and
                              // PixelYDimension (and IFD0's ImageWidth and
                              // ImageLength where present); 0: left
    exif_thumbnail_change thumbnail;
    const unsigned char *thumb;  // EXIF_THUMB_REPLACE: a whole JPEG file
    size_t thumb_length;
    int thumb_width, thumb_height;  // its size, for IFD1's ImageWidth and
                                    // ImageLength where present; 0: left
};

// The thumbnail of an APP1 EXIF segment (from its FF E1 on, `length`
// bytes available): 1 with its offset from the segment's first byte and
// its length, or 0 when the segment holds no readable one.
int exif_thumbnail(const unsigned char *seg, size_t length, size_t *at, size_t *n);

// A new APP1 segment: the given one with the changes made.  Returns 1
// with *out (release with free) and *out_length, or 0 with nothing
// allocated when the segment's TIFF header or IFD0 cannot be read, or no
// memory is left.  A replacement thumbnail that would make the segment
// longer than a JPEG segment can be is dropped instead; so is the old
// one when a replacement is asked for and there is none to replace.
int exif_edit(const unsigned char *seg, size_t length, const exif_changes *changes,
              unsigned char **out, size_t *out_length);

// An APP1 EXIF segment holding nothing but an Orientation value.
const size_t exif_orientation_segment_size = 36;
void exif_orientation_segment(int value, unsigned char out[exif_orientation_segment_size]);

}  // namespace quilm

#endif
