// Decoding a file to a raster and encoding a raster to a file.
#include "image_io.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "codec.h"
#include "error.h"
#include "files.h"
#include "formats.h"

namespace quilm {

// The decoder reads through these callbacks so that a file it has to read
// past its end is known as truncated: the decoder itself fills missing
// bytes with zeros and may report success.
struct decode_source {
    const unsigned char *data;
    size_t length;
    size_t pos;
    int past_end;
};

static int decode_read(void *user, char *data, int size)
{
    decode_source *src = (decode_source *)user;
    size_t n = src->length - src->pos;
    if (n > (size_t)size)
        n = (size_t)size;
    if (n == 0)
        src->past_end = 1;
    memcpy(data, src->data + src->pos, n);
    src->pos += n;
    return (int)n;
}

static void decode_skip(void *user, int n)
{
    decode_source *src = (decode_source *)user;
    size_t left = src->length - src->pos;
    if (n < 0)
        src->pos = (size_t)-n > src->pos ? 0 : src->pos - (size_t)-n;
    else
        src->pos += (size_t)n < left ? (size_t)n : left;
}

static int decode_eof(void *user)
{
    decode_source *src = (decode_source *)user;
    return src->pos >= src->length;
}

int decode_image(const char *path, int format, raster *out)
{
    static const stb_reader reader = {decode_read, decode_skip, decode_eof};
    FILE *fp = fopen(path, "rb");
    if (!fp) {
        set_err("cannot decode image: %s (%s)", path, "can't fopen");
        return 0;
    }
    decode_source src = {nullptr, 0, 0, 0};
    src.data = read_stream(fp, &src.length);
    fclose(fp);
    const char *reason = nullptr;
    unsigned char *pixels = nullptr;
    int w = 0, h = 0;
    if (!src.data)
        reason = "can't read";
    else if (src.length > INT_MAX)
        reason = "too large";
    else
        reason = decode_refusal(src.data, src.length, format);
    if (!reason) {
        pixels = stb_decode(&reader, &src, &w, &h, &reason);
        if (pixels && (src.past_end || w < 1 || h < 1)) {
            // The decoder accepts a BMP of height 0 as a picture.
            reason = src.past_end ? "truncated" : "no pixels";
            free(pixels);
            pixels = nullptr;
        }
    }
    free((void *)src.data);
    if (!pixels) {
        set_err("cannot decode image: %s (%s)", path, reason);
        return 0;
    }
    out->width = w;
    out->height = h;
    out->pixels = pixels;
    return 1;
}

// The writers compute their sizes in int, and the JPEG writer stores each
// side in 16 bits; beyond these bounds they would overflow or write a
// corrupt file while reporting success.
int encoder_can_hold(int width, int height, int format)
{
    if (width < 1 || height < 1)
        return 0;
    uint64_t bytes = (uint64_t)width * (uint64_t)height * 4;
    switch (format) {
    case FORMAT_JPEG:
        return width <= 65535 && height <= 65535 && bytes <= INT_MAX;
    case FORMAT_PNG: {
        // Filtered rows (one filter byte each) are deflated into a buffer
        // that grows to 3 * 2^k - 1 bytes, the largest int of that form
        // being 1610612735, at up to 9 bits per byte.  A row's filter cost
        // is summed in int at up to 128 per byte.
        uint64_t filtered = ((uint64_t)width * 4 + 1) * (uint64_t)height;
        return (uint64_t)width * 4 <= INT_MAX / 128 &&
               filtered / 8 * 9 + 64 <= 1610612733u;
    }
    default:
        return bytes + 122 <= INT_MAX;  // BMP: file size in the header
    }
}

int encode_image(const char *path, const raster *picture, int format, int in_place)
{
    const int w = picture->width, h = picture->height;
    if (!encoder_can_hold(w, h, format)) {
        set_err("failed to write output: %s", path);
        return 0;
    }
    sink s;
    if (!sink_open(&s, path, in_place, 1))
        return 0;
    const byte_sink out = sink_bytes(&s);
    int ok;
    switch (format) {
    case FORMAT_JPEG:
        ok = stb_write_jpg(&out, w, h, picture->pixels);
        break;
    case FORMAT_PNG:
        ok = stb_write_png(&out, w, h, picture->pixels);
        break;
    default:
        ok = stb_write_bmp(&out, w, h, picture->pixels);
        break;
    }
    return sink_close(&s, ok != 0);
}

}  // namespace quilm
