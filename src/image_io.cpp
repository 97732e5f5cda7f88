// Decoding a file to a raster and encoding a raster to a file.
#include "image_io.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "bmp_reader.h"
#include "bmp_writer.h"
#include "codec.h"
#include "error.h"
#include "files.h"
#include "formats.h"
#include "guards.h"
#include "jpeg_decoder.h"
#include "jpeg_writer.h"
#include "png_writer.h"

namespace quilm {

// The PNG decoder reads the open file through these callbacks, no further
// than the bytes the guards saw, so that a read past their end is known
// as a truncated file: the decoder itself fills missing bytes with zeros
// and may report success.
struct file_source {
    FILE *fp;
    size_t length;
    size_t pos;
    int past_end;
};

static int file_read(void *user, char *data, int size)
{
    file_source *src = (file_source *)user;
    size_t n = src->length - src->pos;
    if (n > (size_t)size)
        n = (size_t)size;
    n = n ? fread(data, 1, n, src->fp) : 0;
    if (n == 0)
        src->past_end = 1;
    src->pos += n;
    return (int)n;
}

static void file_skip(void *user, int n)
{
    file_source *src = (file_source *)user;
    size_t to = src->pos;
    if (n < 0)
        to = (size_t)-(long)n > to ? 0 : to - (size_t)-(long)n;
    else
        to += (size_t)n < src->length - to ? (size_t)n : src->length - to;
    if (fseek(src->fp, (long)to, SEEK_SET) == 0)
        src->pos = to;
    else
        src->pos = src->length;  // nothing more can be read
}

static int file_eof(void *user)
{
    file_source *src = (file_source *)user;
    return src->pos >= src->length;
}

// The decoder on the file's `length` bytes, read from the file itself.
static unsigned char *decode_file(FILE *fp, size_t length, int *w, int *h, const char **reason,
                                  int *past_end)
{
    static const stb_reader reader = {file_read, file_skip, file_eof};
    file_source src = {fp, length, 0, 0};
    unsigned char *pixels = nullptr;
    if (fseek(fp, 0, SEEK_SET) != 0)
        *reason = "can't read";
    else
        pixels = stb_decode(&reader, &src, w, h, reason);
    *past_end = src.past_end;
    return pixels;
}

// Where the decoder reads from: a BMP of the common kinds straight into
// the raster, a PNG from the file once the guards have seen its bytes (so
// that the file's copy is not held beside the decoder's buffers), a JPEG
// from the very bytes its guard walked, and any other BMP from memory.
// The decoder's reason as plain text on one line: stb names an unknown
// PNG chunk by its four type bytes as they stand in the file, whatever
// they are, and each one that is not printable ASCII becomes '?'.
static const char *printable_reason(const char *reason, char *text, size_t size)
{
    size_t n = 0;
    for (; reason[n] && n + 1 < size; n++)
        text[n] = reason[n] >= 0x20 && reason[n] < 0x7F ? reason[n] : '?';
    text[n] = 0;
    return text;
}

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
    size_t length = 0;
    unsigned char *bytes = read_stream(fp, &length);
    const char *reason = nullptr;
    unsigned char *pixels = nullptr;
    int w = 0, h = 0, past_end = 0;
    if (!bytes)
        reason = "can't read";
    else if (length > INT_MAX)
        reason = "too large";
    else
        reason = decode_refusal(bytes, length, format);
    if (!reason && format == FORMAT_PNG) {
        free(bytes);
        bytes = nullptr;
        pixels = decode_file(fp, length, &w, &h, &reason, &past_end);
    } else if (!reason) {
        // Our own decoder first; whatever it does not take goes to stb.
        if (format == FORMAT_JPEG && jpeg_decode(bytes, length, out)) {
            free(bytes);
            fclose(fp);
            return 1;
        }
        byte_source src = {bytes, length, 0, 0, 0};
        pixels = decode_bytes(&src, &w, &h, &reason);
        past_end = src.past_end;
    }
    free(bytes);
    fclose(fp);
    // A decoder that read past the end worked on zeros it made up; it
    // also accepts a BMP of height 0 as a picture.
    if (past_end || (pixels && (w < 1 || h < 1))) {
        reason = past_end ? "truncated" : "no pixels";
        free(pixels);
        pixels = nullptr;
    }
    if (!pixels) {
        char text[64];
        set_err("cannot decode image: %s (%s)", path, printable_reason(reason, text, sizeof text));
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
