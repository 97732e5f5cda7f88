// Encoding: which writer writes a picture, and whether it can hold it.
#include "encode.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>

#include "bmp_writer.h"
#include "codec.h"
#include "error.h"
#include "files.h"
#include "formats.h"
#include "jpeg_writer.h"
#include "png_writer.h"

namespace quilm {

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

// Whether the codecs' own writers write every format (a build option),
// else only those we have none of our own for.
#ifdef QUILM_STB_WRITERS
static const int stb_writes_all = 1;
#else
static const int stb_writes_all = 0;
#endif

// The stb writer for `format`, on a raster in memory.
static int stb_write(const byte_sink *out, const raster *r, int format)
{
    switch (format) {
    case FORMAT_JPEG:
        return stb_write_jpg(out, r->width, r->height, r->pixels);
    case FORMAT_PNG:
        return stb_write_png(out, r->width, r->height, r->pixels);
    default:
        return stb_write_bmp(out, r->width, r->height, r->pixels);
    }
}

typedef int (*row_writer)(const row_source *, const byte_sink *);

// Our own writer for `format`, or null when stb is to write every format.
static row_writer own_writer(int format)
{
    if (stb_writes_all)
        return nullptr;
    switch (format) {
    case FORMAT_JPEG:
        return jpeg_write;
    case FORMAT_PNG:
        return png_write;
    default:
        return bmp_write;
    }
}

// Our writers read the placed rows a strip at a time.
static int encode_rows(const char *path, const raster *picture, pix_placement placement,
                       row_writer writer, int in_place)
{
    placed_rows rows;
    sink s;
    int ok = placed_rows_open(&rows, picture, placement) && sink_open(&s, path, in_place, 0);
    if (ok) {
        const byte_sink out = sink_bytes(&s);
        ok = sink_close(&s, writer(&rows.rows, &out));
    }
    placed_rows_close(&rows);
    return ok;
}

// stb's writers need the placed raster whole; the picture goes as soon as
// it is placed.
static int encode_whole(const char *path, raster *picture, pix_placement placement, int format,
                        int in_place)
{
    raster placed = {};
    if (placement != PIX_AS_IS) {
        if (!pix_place(picture, placement, &placed))
            return 0;
        free(picture->pixels);
        *picture = placed;
    }
    sink s;
    if (!sink_open(&s, path, in_place, 1))
        return 0;
    const byte_sink out = sink_bytes(&s);
    return sink_close(&s, stb_write(&out, picture, format) != 0);
}

int encode_image(const char *path, raster *picture, pix_placement placement, int format,
                 int in_place)
{
    int w = 0, h = 0, ok = 0;
    pix_placed_size(picture, placement, &w, &h);
    row_writer writer = own_writer(format);
    if (!encoder_can_hold(w, h, format))
        set_err("failed to write output: %s", path);
    else if (writer)
        ok = encode_rows(path, picture, placement, writer, in_place);
    else
        ok = encode_whole(path, picture, placement, format, in_place);
    free(picture->pixels);
    picture->pixels = nullptr;
    return ok;
}

}  // namespace quilm
