// Decoding a file to a raster and encoding a raster to a file.
#include "image_io.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "bmp_reader.h"
#include "codec.h"
#include "error.h"
#include "files.h"
#include "formats.h"

namespace quilm {

// A BMP of the common kinds is read straight into the raster; every other
// file is read whole for its guards and decoded from that copy.
int decode_image(const char *path, int format, raster *out)
{
    FILE *fp = fopen(path, "rb");
    if (!fp) {
        set_err("cannot decode image: %s (%s)", path, "can't fopen");
        return 0;
    }
    struct stat st;
    if (format == FORMAT_BMP && fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode) &&
        bmp_read(fileno(fp), (uint64_t)st.st_size, out)) {
        fclose(fp);
        return 1;
    }
    byte_source src = {nullptr, 0, 0, 0, 0};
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
    if (!reason)
        pixels = decode_bytes(&src, &w, &h, &reason);
    free((void *)src.data);
    // A decoder that read past the end worked on zeros it made up; it
    // also accepts a BMP of height 0 as a picture.
    if (src.past_end || (pixels && (w < 1 || h < 1))) {
        reason = src.past_end ? "truncated" : "no pixels";
        free(pixels);
        pixels = nullptr;
    }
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
