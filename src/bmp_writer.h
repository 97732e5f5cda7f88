// BMP files of our own writing: the bytes stb_image_write 1.16 writes for
// a 4-component picture, faster.
#ifndef QUILM_BMP_WRITER_H
#define QUILM_BMP_WRITER_H

#include "pixel_rows.h"

namespace quilm {

// The picture as a 32-bit BMP with alpha (a V4 header, BI_BITFIELDS, rows
// bottom up, pixels B, G, R, A).  Returns 1, or 0 when it cannot get
// memory (it then sets no message).
int bmp_write(const row_source *src, const byte_sink *out);

}  // namespace quilm

#endif
