// The codec libraries.  This unit alone compiles them, with the flags that
// their code needs (see the build), and holds nothing else.
#include "codec.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "raster.h"

// The decoder does not clear what it allocates: a JPEG whose scans use a
// quantization or Huffman table the file never defines would decode with
// whatever the heap held.  Cleared blocks make such files decode the same
// way every time.  Its large blocks (planes, pixels) are put on huge
// pages, as the library's own are: a 24-megapixel JPEG otherwise takes
// some 40,000 page faults to decode.
#define STBI_MALLOC(size) quilm::heap_block_cleared(size)
#define STBI_REALLOC(p, size) realloc(p, size)
#define STBI_FREE(p) free(p)
// Only the three formats the library takes are compiled in, so that no
// other decoder can be reached, even through a fault.
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_ONLY_BMP
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace quilm {

static unsigned char *decoded(unsigned char *pixels, const char **reason)
{
    if (!pixels) {
        *reason = stbi_failure_reason();
        if (!*reason)
            *reason = "unknown error";
    }
    return pixels;
}

unsigned char *stb_decode(const stb_reader *reader, void *user, int *width, int *height,
                          const char **reason)
{
    const stbi_io_callbacks callbacks = {reader->read, reader->skip, reader->eof};
    int channels = 0;
    return decoded(stbi_load_from_callbacks(&callbacks, user, width, height, &channels, 4), reason);
}

unsigned char *stb_decode_memory(const unsigned char *data, size_t length, int *width,
                                 int *height, const char **reason)
{
    if (length > INT_MAX) {
        *reason = "too large";
        return nullptr;
    }
    int channels = 0;
    return decoded(stbi_load_from_memory(data, (int)length, width, height, &channels, 4), reason);
}

static void to_sink(void *context, void *data, int size)
{
    const byte_sink *out = (const byte_sink *)context;
    out->write(out->context, data, (size_t)size);
}

int stb_write_jpg(const byte_sink *out, int width, int height, const unsigned char *rgba,
                  int quality)
{
    return stbi_write_jpg_to_func(to_sink, (void *)out, width, height, 4, rgba, quality);
}

int stb_write_png(const byte_sink *out, int width, int height, const unsigned char *rgba)
{
    return stbi_write_png_to_func(to_sink, (void *)out, width, height, 4, rgba, width * 4);
}

int stb_write_bmp(const byte_sink *out, int width, int height, const unsigned char *rgba)
{
    return stbi_write_bmp_to_func(to_sink, (void *)out, width, height, 4, rgba);
}

}  // namespace quilm
