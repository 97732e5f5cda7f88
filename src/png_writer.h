// The PNG encoder: 8-bit RGBA files byte for byte as stb_image_write 1.16
// writes them with its default settings (compression level 8, the filter
// chosen per row), from rows handed out a strip at a time.
#ifndef QUILM_PNG_WRITER_H
#define QUILM_PNG_WRITER_H

#include "pixel_rows.h"

namespace quilm {

// The picture as an 8-bit RGBA PNG, exactly as stb_image_write 1.16 writes it with its default
// settings.  Returns 1, or 0 when it cannot get memory (it then sets no message; the caller
// reports the failure).  Pictures whose filtered rows (width * 4 + 1 bytes each) come to more
// than INT_MAX bytes, which stb cannot write either, also give 0.
//
// Into a sink that can patch, the file goes out in pieces of about a megabyte and the sink
// is asked to overwrite bytes it has (IDAT's length, or the whole stream where stored blocks
// replace it); the file never comes out longer than it ends.  A sink that cannot patch gets
// the file in one write, or in stored blocks, with the whole zlib stream held until then.
int png_write(const row_source *src, const byte_sink *out);

}  // namespace quilm

#endif
