// The codec libraries stb_image and stb_image_write, compiled into one
// unit with internal linkage; these are their only doors.  None of them
// writes the error text.
#ifndef QUILM_CODEC_H
#define QUILM_CODEC_H

#include <stddef.h>

#include "pixel_rows.h"

namespace quilm {

// How the decoder reads its input (stb_image's I/O callbacks).
struct stb_reader {
    int (*read)(void *user, char *data, int size);  // bytes read, 0 at the end
    void (*skip)(void *user, int n);                // n may be negative
    int (*eof)(void *user);
};

// The picture decoded to 8-bit RGBA, or null with the decoder's short
// reason in *reason.  The block is released with free.
unsigned char *stb_decode(const stb_reader *reader, void *user, int *width, int *height,
                          const char **reason);
unsigned char *stb_decode_memory(const unsigned char *data, size_t length, int *width,
                                 int *height, const char **reason);

// The dimensions the file's header declares, as the decoder reads them;
// 0 when it does not recognise the header.
int stb_declared_size(const unsigned char *data, size_t length, int *width, int *height);

// stb_image_write's own writers, 4 components in, with its default
// settings: JPEG (alpha dropped; quality 92 unless told otherwise), 8-bit
// RGBA PNG with a stride of width * 4, 32-bit BMP with alpha.  Non-zero on
// success.
int stb_write_jpg(const byte_sink *out, int width, int height, const unsigned char *rgba,
                  int quality = 92);
int stb_write_png(const byte_sink *out, int width, int height, const unsigned char *rgba);
int stb_write_bmp(const byte_sink *out, int width, int height, const unsigned char *rgba);

}  // namespace quilm

#endif
