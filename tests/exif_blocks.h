// Camera-like EXIF blocks put together byte by byte: IFD0, the Exif IFD
// and IFD1 with a JPEG thumbnail, each entry as a camera writes it, laid
// out in a fixed order so that a block built with other values is the
// very bytes an edit should give.  And a reader for what tests check,
// written apart from the library's.
#ifndef QUILM_TEST_EXIF_BLOCKS_H
#define QUILM_TEST_EXIF_BLOCKS_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "fixtures.h"

namespace ex {

using fx::bytes;

enum { BYTE = 1, ASCII = 2, SHORT = 3, LONG = 4, RATIONAL = 5, UNDEFINED = 7 };

// An entry whose values are already in the block's byte order.
struct entry {
    unsigned tag, type;
    uint32_t count;
    bytes value;
};

entry short_entry(bool big, unsigned tag, unsigned v);
entry long_entry(bool big, unsigned tag, uint32_t v);
entry ascii_entry(unsigned tag, const std::string &text);  // NUL added
entry rational_entry(bool big, unsigned tag, uint32_t num, uint32_t den);
entry undefined_entry(unsigned tag, const bytes &data);

struct block {
    bool big = true;
    std::vector<entry> ifd0, exif, ifd1;  // the Exif IFD's link is added when it has entries
    bytes thumbnail;        // IFD1's JPEG, its two tags added; none when empty
    bool thumbnail_inside = false;  // IFD1 and the thumbnail before the Exif IFD
    size_t padding = 0;     // zero bytes after everything
};

// TIFF data: header, IFD0 and its values, then the Exif IFD and its
// values, IFD1, its values and the thumbnail (or IFD1 first).
bytes tiff(const block &b);
// The APP1 segment: FF E1, length, "Exif\0\0", the TIFF data.
bytes app1(const block &b);

// A camera's usual entries: Make, Model, an Orientation, resolutions in
// IFD0; DateTimeOriginal and the pixel dimensions (SHORT or LONG) in the
// Exif IFD; IFD1 with its resolutions.
block camera(bool big, unsigned orientation, int width, int height, bool long_dims,
             const bytes &thumbnail);

// What a reader finds in an APP1 EXIF segment.
struct parsed {
    bool ok = false;
    std::map<unsigned, uint32_t> ifd0, exif, ifd1;  // single SHORT/LONG values
    std::map<unsigned, std::string> text;           // ASCII values of IFD0 and the Exif IFD
    uint32_t ifd1_at = 0;                           // IFD0's next-IFD offset
    bytes thumbnail;                                // where IFD1's tags place it
    size_t tiff_length = 0;
};
parsed parse(const bytes &app1_segment);

}  // namespace ex

#endif
