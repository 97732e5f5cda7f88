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

// The kernels jpeg_write may run.  It takes the widest the processor has;
// the tests ask for each in turn.
enum jpeg_kernel {
    JPEG_KERNEL_SSE2 = 0,
    JPEG_KERNEL_AVX2 = 1
};

// 1 when this processor can run the kernel.
int jpeg_kernel_supported(jpeg_kernel kernel);

// jpeg_write with the given kernel, which must be supported.
int jpeg_write_with(const row_source *src, const byte_sink *out, jpeg_kernel kernel);

}  // namespace quilm

#endif
