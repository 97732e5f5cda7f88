// The JPEG encoder: a picture from a row source as a baseline JPEG file,
// the same bytes that stb_image_write 1.16 writes for it with
// stbi_write_jpg_to_func(..., 4, pixels, 92).
#ifndef QUILM_JPEG_WRITER_H
#define QUILM_JPEG_WRITER_H

#include "pixel_rows.h"

namespace quilm {

// The picture as a baseline JPEG at quality 92, exactly as stb_image_write
// 1.16 writes it (4 components in, alpha dropped, no chroma subsampling),
// for 1 to 65535 pixels each way.  Returns 1, or 0 when it cannot get
// memory (it then sets no message; the caller reports the failure).
int jpeg_write(const row_source *src, const byte_sink *out);

}  // namespace quilm

#endif
