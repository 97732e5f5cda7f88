// quilm: the exported operations, image-file input and output, and the
// pixel transforms.  The codecs stb_image and stb_image_write are compiled
// into this unit with internal linkage.
#include "quilm.h"

#include "exif.h"

#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// The decoder does not clear what it allocates: a JPEG whose scans use a
// quantization or Huffman table the file never defines would decode with
// whatever the heap held.  Cleared blocks make such files decode the same
// way every time (the large ones come from fresh pages at no cost).
#define STBI_MALLOC(size) calloc(1, size)
#define STBI_REALLOC(p, size) realloc(p, size)
#define STBI_FREE(p) free(p)
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

// ---------------------------------------------------------------------------
// Error text

static char s_err[512];

static void set_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

static void set_err(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(s_err, sizeof s_err, fmt, ap);
    va_end(ap);
}

extern "C" int quilm_init(void)
{
    s_err[0] = 0;
    return 1;
}

extern "C" void quilm_cleanup(void)
{
    s_err[0] = 0;
}

extern "C" const char *quilm_last_error(void)
{
    return s_err;
}

// The start of every operation: an empty error text and two paths.
static int begin_operation(const char *input_path, const char *output_path)
{
    s_err[0] = 0;
    if (!input_path || !output_path) {
        set_err("input/output must not be NULL");
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Image files

enum { FORMAT_UNKNOWN = 0, FORMAT_JPEG = 1, FORMAT_PNG = 2, FORMAT_BMP = 3 };

// An image in memory: rows top to bottom without gaps, pixels R, G, B, A.
struct raster {
    int width;
    int height;
    unsigned char *pixels;
};

// The rest of an open stream as a heap block, or null (a directory, an
// empty file, no memory or a short read).  *length is written only on
// success.
static unsigned char *read_stream(FILE *fp, size_t *length)
{
    struct stat st;
    // A directory opens, but its "size" is no count of bytes to read.
    if (fstat(fileno(fp), &st) == 0 && S_ISDIR(st.st_mode))
        return nullptr;
    if (fseek(fp, 0, SEEK_END) != 0)
        return nullptr;
    long size = ftell(fp);
    if (size <= 0)
        return nullptr;
    rewind(fp);
    unsigned char *bytes = (unsigned char *)malloc((size_t)size);
    if (bytes && fread(bytes, 1, (size_t)size, fp) != (size_t)size) {
        free(bytes);
        return nullptr;
    }
    if (bytes)
        *length = (size_t)size;
    return bytes;
}

// The whole file, or null.  *length is written only on success.
static unsigned char *read_file(const char *path, size_t *length)
{
    FILE *fp = fopen(path, "rb");
    if (!fp)
        return nullptr;
    unsigned char *bytes = read_stream(fp, length);
    fclose(fp);
    return bytes;
}

static int detect_format(const unsigned char *bytes, size_t length)
{
    if (length < 2)
        return FORMAT_UNKNOWN;
    if (bytes[0] == 0xFF)
        return bytes[1] == 0xD8 ? FORMAT_JPEG : FORMAT_UNKNOWN;
    if (length >= 8 && bytes[0] == 0x89)
        return bytes[1] == 'P' && bytes[2] == 'N' && bytes[3] == 'G'
                   ? FORMAT_PNG
                   : FORMAT_UNKNOWN;
    if (bytes[0] == 'B' && bytes[1] == 'M')
        return FORMAT_BMP;
    return FORMAT_UNKNOWN;
}

static int same_text_ascii_nocase(const char *a, const char *b)
{
    for (; *a && *b; a++, b++) {
        unsigned char ca = (unsigned char)*a, cb = (unsigned char)*b;
        if (ca >= 'A' && ca <= 'Z')
            ca = (unsigned char)(ca - 'A' + 'a');
        if (ca != cb)
            return 0;
    }
    return *a == *b;
}

// The format named by the text after the path's last '.', else the default.
static int format_from_path(const char *path, int default_format)
{
    static const struct {
        const char *ext;
        int format;
    } by_ext[] = {
        {"jpg", FORMAT_JPEG}, {"jpeg", FORMAT_JPEG}, {"png", FORMAT_PNG}, {"bmp", FORMAT_BMP},
    };
    const char *dot = strrchr(path, '.');
    if (!dot || !dot[1])
        return default_format;
    for (const auto &e : by_ext)
        if (same_text_ascii_nocase(dot + 1, e.ext))
            return e.format;
    return default_format;
}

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

// Whether every Huffman table the JPEG decoder would build holds at most
// 256 codes.  The decoder sums the 16 code counts without that check and
// overruns its tables with more.  The walk follows the decoder's own:
// bytes before a marker and 0xFF fill bytes are skipped, segments are
// stepped over by their lengths, a table is read on even where its segment
// length says otherwise, and scan data runs to the first 0xFF that is
// neither a stuffed 0x00 nor a restart marker.  Missing bytes read as 0,
// as they do in the decoder.
static int jpeg_tables_sound(const unsigned char *b, size_t n)
{
    auto at = [b, n](size_t i) -> unsigned { return i < n ? b[i] : 0; };
    size_t p = 2;
    while (p < n) {
        while (p < n && b[p] != 0xFF)
            p++;
        while (p < n && b[p] == 0xFF)
            p++;
        if (p >= n)
            return 1;
        unsigned m = b[p++];
        if (m == 0xD9)
            return 1;
        if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD8))
            continue;
        size_t seg = (size_t)at(p) << 8 | at(p + 1);
        if (m == 0xC4) {
            // Tables follow one another: class and slot, 16 counts, values.
            size_t q = p + 2;
            long left = (long)seg - 2;
            while (left > 0 && q < n) {
                size_t codes = 0;
                for (size_t k = 1; k <= 16; k++)
                    codes += at(q + k);
                if (codes > 256)
                    return 0;
                q += 17 + codes;
                left -= 17 + (long)codes;
            }
        }
        p += seg;
        if (m == 0xDA) {
            while (p < n) {
                if (b[p] != 0xFF) {
                    p++;
                    continue;
                }
                size_t c = p + 1;
                while (c < n && b[c] == 0xFF)
                    c++;
                if (c < n && (b[c] == 0x00 || (b[c] >= 0xD0 && b[c] <= 0xD7))) {
                    p = c + 1;
                    continue;
                }
                break;
            }
        }
    }
    return 1;
}

// Whether every PNG chunk up to IEND lies inside the file.  The decoder
// sizes its buffer from a chunk's length before reading the chunk, so a
// few bytes claiming gigabytes would be allocated for.
static int png_chunks_inside(const unsigned char *b, size_t n)
{
    static const unsigned char iend[4] = {'I', 'E', 'N', 'D'};
    size_t p = 8;
    while (n - p >= 12) {
        size_t length = (size_t)b[p] << 24 | (size_t)b[p + 1] << 16 | (size_t)b[p + 2] << 8 | b[p + 3];
        if (length > n - p - 12)
            return 0;
        if (memcmp(b + p + 4, iend, 4) == 0)
            return 1;
        p += 12 + length;
    }
    return 0;
}

// Most pixels a complete file of each format can describe per byte:
// a JPEG codes at least one bit for every 8 x 8 block of its largest
// component, a BMP at least one bit per pixel; PNG data is inflated in
// full by the decoder, so its size already bounds the work.  Declared
// dimensions beyond twice these (and above a floor that keeps small
// pictures out of it) are refused before any pixel is allocated.
static const uint64_t max_pixels_per_byte[4] = {0, 1024, 0, 16};
static const uint64_t pixels_always_allowed = 1u << 20;

// Reason to refuse the file before the decoder sees it, or null.
static const char *decode_refusal(const unsigned char *bytes, size_t length, int format)
{
    if (format == FORMAT_JPEG && !jpeg_tables_sound(bytes, length))
        return "bad Huffman table";
    if (format == FORMAT_PNG && !png_chunks_inside(bytes, length))
        return "truncated";
    int w = 0, h = 0, channels = 0;
    uint64_t ratio = max_pixels_per_byte[format];
    if (ratio && stbi_info_from_memory(bytes, (int)length, &w, &h, &channels)) {
        uint64_t declared = (uint64_t)w * (uint64_t)h;
        if (declared > pixels_always_allowed && declared / ratio > length)
            return "too large for its data";
    }
    return nullptr;
}

// Reads the file by its path and decodes it to RGBA.
static int decode_image(const char *path, int format, raster *out)
{
    static const stbi_io_callbacks callbacks = {decode_read, decode_skip, decode_eof};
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
    int w = 0, h = 0, channels = 0;
    if (!src.data)
        reason = "can't read";
    else if (src.length > INT_MAX)
        reason = "too large";
    else
        reason = decode_refusal(src.data, src.length, format);
    if (!reason) {
        pixels = stbi_load_from_callbacks(&callbacks, &src, &w, &h, &channels, 4);
        if (!pixels) {
            reason = stbi_failure_reason();
            if (!reason)
                reason = "unknown error";
        } else if (src.past_end || w < 1 || h < 1) {
            // The decoder accepts a BMP of height 0 as a picture.
            reason = src.past_end ? "truncated" : "no pixels";
            stbi_image_free(pixels);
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

// Where an output file is written: straight to its path, opened with "wb";
// or, when that path names the input file itself, to a new temporary file
// beside it that replaces the input only once it is complete and synced,
// so that a failure never destroys the original.
struct sink {
    FILE *fp;
    const char *path;   // the output path as passed, for messages
    char *real_path;    // in place: the file to replace
    char *tmp_path;     // in place: the temporary file
    int failed;
};

static int same_file(const char *a, const char *b)
{
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

static int sink_open_temp(sink *s)
{
    static const char suffix[] = ".quilm-XXXXXX";
    struct stat st;
    // A file that could not be opened for writing is not replaced either.
    s->real_path = realpath(s->path, nullptr);
    if (!s->real_path || stat(s->real_path, &st) != 0 || access(s->real_path, W_OK) != 0)
        return 0;
    size_t n = strlen(s->real_path);
    s->tmp_path = (char *)malloc(n + sizeof suffix);
    if (!s->tmp_path)
        return 0;
    memcpy(s->tmp_path, s->real_path, n);
    memcpy(s->tmp_path + n, suffix, sizeof suffix);
    int fd = mkstemp(s->tmp_path);
    if (fd < 0) {
        free(s->tmp_path);
        s->tmp_path = nullptr;
        return 0;
    }
    // The replacement keeps the original's permissions and, where allowed,
    // its owner.
    if (fchmod(fd, st.st_mode & 07777) != 0 ||
        (fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) ||
        !(s->fp = fdopen(fd, "wb"))) {
        close(fd);
        unlink(s->tmp_path);
        return 0;
    }
    return 1;
}

static int sink_open(sink *s, const char *path, int in_place)
{
    memset(s, 0, sizeof *s);
    s->path = path;
    int ok = in_place ? sink_open_temp(s) : (s->fp = fopen(path, "wb")) != nullptr;
    if (!ok) {
        free(s->real_path);
        free(s->tmp_path);
        set_err("failed to write output: %s", path);
    }
    return ok;
}

static void sink_write(sink *s, const void *data, size_t n)
{
    if (!s->failed && fwrite(data, 1, n, s->fp) != n)
        s->failed = 1;
}

// Closes the output; `ok` is what the producer of its bytes reported.
static int sink_close(sink *s, int ok)
{
    int bad = !ok || s->failed;
    if (s->tmp_path && !bad && (fflush(s->fp) != 0 || fsync(fileno(s->fp)) != 0))
        bad = 1;
    if (fclose(s->fp) != 0)
        bad = 1;
    if (s->tmp_path) {
        if (!bad && rename(s->tmp_path, s->real_path) != 0)
            bad = 1;
        if (bad)
            unlink(s->tmp_path);
        free(s->tmp_path);
        free(s->real_path);
    }
    if (bad)
        set_err("failed to write output: %s", s->path);
    return !bad;
}

static int write_bytes(const char *path, const unsigned char *bytes, size_t length,
                       int in_place)
{
    sink s;
    if (!sink_open(&s, path, in_place))
        return 0;
    sink_write(&s, bytes, length);
    return sink_close(&s, 1);
}

static void sink_func(void *context, void *data, int size)
{
    sink_write((sink *)context, data, (size_t)size);
}

// Whether the writer for `format` can hold a width x height picture.  The
// writers compute their sizes in int, and the JPEG writer stores each side
// in 16 bits; beyond these bounds they would overflow or write a corrupt
// file while reporting success.
static int encoder_can_hold(int width, int height, int format)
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

// Writes the pixels as `format`: JPEG at quality 92 (alpha dropped), 8-bit
// RGBA PNG, or 32-bit BMP with alpha.
static int encode_image(const char *path, int width, int height,
                        const unsigned char *pixels, int format, int in_place)
{
    if (!encoder_can_hold(width, height, format)) {
        set_err("failed to write output: %s", path);
        return 0;
    }
    sink s;
    if (!sink_open(&s, path, in_place))
        return 0;
    int ok;
    switch (format) {
    case FORMAT_JPEG:
        ok = stbi_write_jpg_to_func(sink_func, &s, width, height, 4, pixels, 92);
        break;
    case FORMAT_PNG:
        ok = stbi_write_png_to_func(sink_func, &s, width, height, 4, pixels, width * 4);
        break;
    default:
        ok = stbi_write_bmp_to_func(sink_func, &s, width, height, 4, pixels);
        break;
    }
    return sink_close(&s, ok);
}

// ---------------------------------------------------------------------------
// Pixel transforms: whole pixels copied, never blended.

// A pixel block for a width x height raster, or null after "out of memory".
static unsigned char *pix_block(int width, int height)
{
    unsigned char *px = (unsigned char *)malloc((size_t)width * (size_t)height * 4);
    if (!px)
        set_err("out of memory");
    return px;
}

// Output pixel (x, y) is source pixel number start + y * row_step +
// x * col_step, counted in pixels through the source block.
static int pix_map(const raster *src, int out_w, int out_h, ptrdiff_t start,
                   ptrdiff_t col_step, ptrdiff_t row_step, raster *out)
{
    unsigned char *px = pix_block(out_w, out_h);
    if (!px)
        return 0;
    const unsigned char *s = src->pixels;
    unsigned char *d = px;
    for (int y = 0; y < out_h; y++) {
        ptrdiff_t at = start + y * row_step;
        for (int x = 0; x < out_w; x++, at += col_step, d += 4)
            memcpy(d, s + at * 4, 4);
    }
    out->width = out_w;
    out->height = out_h;
    out->pixels = px;
    return 1;
}

// A turn by 0, 90, 180 or 270 degrees counter-clockwise.
static int pix_fixed(const raster *src, int degrees, raster *out)
{
    ptrdiff_t w = src->width, h = src->height;
    switch (degrees) {
    case 90:  // (x, y) <- (w - 1 - y, x)
        return pix_map(src, src->height, src->width, w - 1, w, -1, out);
    case 180:  // (x, y) <- (w - 1 - x, h - 1 - y)
        return pix_map(src, src->width, src->height, w * h - 1, -1, -w, out);
    case 270:  // (x, y) <- (y, h - 1 - x)
        return pix_map(src, src->height, src->width, (h - 1) * w, -w, 1, out);
    default: {
        unsigned char *px = pix_block(src->width, src->height);
        if (!px)
            return 0;
        memcpy(px, src->pixels, (size_t)src->width * (size_t)src->height * 4);
        out->width = src->width;
        out->height = src->height;
        out->pixels = px;
        return 1;
    }
    }
}

// A mirror left-right (vertical 0) or top-bottom (any other value).
static int pix_flip(const raster *src, int vertical, raster *out)
{
    ptrdiff_t w = src->width, h = src->height;
    if (vertical)  // (x, y) <- (x, h - 1 - y)
        return pix_map(src, src->width, src->height, (h - 1) * w, 1, -w, out);
    // (x, y) <- (w - 1 - x, y)
    return pix_map(src, src->width, src->height, w - 1, -1, w, out);
}

// A mirror about the main diagonal (kind 1) or the anti-diagonal (kind 2).
static int pix_transpose(const raster *src, int kind, raster *out)
{
    ptrdiff_t w = src->width, h = src->height;
    if (kind == 2)  // (x, y) <- (w - 1 - y, h - 1 - x)
        return pix_map(src, src->height, src->width, w * h - 1, -w, -1, out);
    // (x, y) <- (y, x)
    return pix_map(src, src->height, src->width, 0, w, 1, out);
}

// One pixel transform with its argument.
struct pix_step {
    int (*fn)(const raster *, int, raster *);
    int arg;
};

// The transform of each operation code (the composition table's rows).
static const pix_step op_steps[6] = {
    {pix_fixed, 0},   {pix_fixed, 90}, {pix_fixed, 180},
    {pix_fixed, 270}, {pix_flip, 0},   {pix_flip, 1},
};

// The transform that makes stored pixels upright for each Orientation
// value 2..8 (where stored row 0 and column 0 belong).
static const pix_step upright_steps[9] = {
    {nullptr, 0},
    {nullptr, 0},
    {pix_flip, 0},       // 2: top, right
    {pix_fixed, 180},    // 3: bottom, right
    {pix_flip, 1},       // 4: bottom, left
    {pix_transpose, 1},  // 5: left, top
    {pix_fixed, 270},    // 6: right, top
    {pix_transpose, 2},  // 7: right, bottom
    {pix_fixed, 90},     // 8: left, bottom
};

// ---------------------------------------------------------------------------
// Rotation by any angle

// The background pixel: each component clamped to 0..255, opaque.
static void background_pixel(int red, int green, int blue, unsigned char out[4])
{
    const int c[3] = {red, green, blue};
    for (int k = 0; k < 3; k++)
        out[k] = (unsigned char)(c[k] < 0 ? 0 : c[k] > 255 ? 255 : c[k]);
    out[3] = 255;
}

// Lower index of the 2 x 2 block for position t and its weight towards
// the next index; a size of 1 has no next index, and the block repeats
// its single row or column.
static void sample_axis(double t, int size, int *i0, int *i1, float *f)
{
    int i = (int)floor(t);
    if (i < 0)
        i = 0;
    if (size >= 2 && i >= size - 1)
        i = size - 2;
    float w = (float)(t - i);
    *f = w < 0.0f ? 0.0f : w > 1.0f ? 1.0f : w;
    *i0 = i;
    *i1 = size >= 2 ? i + 1 : i;
}

// Bilinear sample at (u, v) in pixel-index coordinates, in single precision,
// horizontal pass first.
static void sample_bilinear(const raster *src, double u, double v, unsigned char *out)
{
    int x0, x1, y0, y1;
    float fx, fy;
    sample_axis(u, src->width, &x0, &x1, &fx);
    sample_axis(v, src->height, &y0, &y1, &fy);
    size_t stride = (size_t)src->width * 4;
    const unsigned char *p00 = src->pixels + (size_t)y0 * stride + (size_t)x0 * 4;
    const unsigned char *p01 = src->pixels + (size_t)y0 * stride + (size_t)x1 * 4;
    const unsigned char *p10 = src->pixels + (size_t)y1 * stride + (size_t)x0 * 4;
    const unsigned char *p11 = src->pixels + (size_t)y1 * stride + (size_t)x1 * 4;
    for (int k = 0; k < 4; k++) {
        float top = (float)(p01[k] - p00[k]) * fx + (float)p00[k];
        float bottom = (float)(p11[k] - p10[k]) * fx + (float)p10[k];
        float value = (bottom - top) * fy + top;
        out[k] = value < 0.0f ? 0 : value > 255.0f ? 255 : (unsigned char)(int)(value + 0.5f);
    }
}

// The source turned counter-clockwise by `degrees` about its centre onto
// the whole-pixel box around the turned picture; canvas pixels whose
// centres fall outside the picture take `background`.
static int angle_canvas(const raster *src, float degrees, const unsigned char background[4],
                        raster *out)
{
    const int w = src->width, h = src->height;
    double a = fmod((double)degrees, 360.0);
    if (a < 0)
        a += 360.0;
    double theta = (-a * 3.141592653589793) / 180.0;
    double sin_t, cos_t;
    sincos(theta, &sin_t, &cos_t);
    // Snapped so that multiples of 90 degrees give exactly 0 and +-1.
    const double c = round(1e15 * cos_t) / 1e15;
    const double s = round(1e15 * sin_t) / 1e15;
    const double hw = w * 0.5, hh = h * 0.5;
    const double kx = (s * (-hh) - hw * c) + hw;
    const double ky = (hw * s + (-hh) * c) + hh;

    // The box: the source's outer corners through the turn, each side
    // rounded outwards.
    const double corners[4][2] = {{0, 0}, {(double)w, 0}, {(double)w, (double)h}, {0, (double)h}};
    double min_x = 1e30, max_x = -1e30, min_y = 1e30, max_y = -1e30;
    for (const auto &p : corners) {
        double x = (c * p[0] + s * p[1]) + kx;
        double y = ((-s) * p[0] + c * p[1]) + ky;
        min_x = x < min_x ? x : min_x;
        max_x = x > max_x ? x : max_x;
        min_y = y < min_y ? y : min_y;
        max_y = y > max_y ? y : max_y;
    }
    int cw = (int)ceil(max_x) - (int)floor(min_x);
    int ch = (int)ceil(max_y) - (int)floor(min_y);
    if (cw < 1)
        cw = 1;
    if (ch < 1)
        ch = 1;

    const double dx = (w - cw) * 0.5, dy = (h - ch) * 0.5;
    const double bx = (c * dx + s * dy) + kx;
    const double by = ((-s) * dx + c * dy) + ky;

    unsigned char *px = pix_block(cw, ch);
    if (!px)
        return 0;
    const double u_max = (w - 1) + 0.5, v_max = (h - 1) + 0.5;
    unsigned char *d = px;
    for (int j = 0; j < ch; j++) {
        const double sj = s * (j + 0.5), cj = c * (j + 0.5);
        for (int i = 0; i < cw; i++, d += 4) {
            const double u = ((c * (i + 0.5) + sj) + bx) - 0.5;
            if (u < -0.5 || u > u_max) {
                memcpy(d, background, 4);
                continue;
            }
            const double v = (((-s) * (i + 0.5) + cj) + by) - 0.5;
            if (v < -0.5 || v > v_max) {
                memcpy(d, background, 4);
                continue;
            }
            sample_bilinear(src, u, v, d);
        }
    }
    out->width = cw;
    out->height = ch;
    out->pixels = px;
    return 1;
}

// ---------------------------------------------------------------------------
// Operations

// The input file's bytes and recognised format, or null with the message.
static unsigned char *read_input(const char *path, size_t *length, int *format)
{
    unsigned char *bytes = read_file(path, length);
    if (!bytes) {
        set_err("cannot read input file: %s", path);
        return nullptr;
    }
    *format = detect_format(bytes, *length);
    if (*format == FORMAT_UNKNOWN) {
        free(bytes);
        set_err("unsupported input format: %s", path);
        return nullptr;
    }
    return bytes;
}

// Decodes the input, applies one transform and encodes the result.
static int transform_pixels(const char *input_path, const char *output_path, int in_format,
                            int out_format, pix_step step)
{
    raster src = {}, dst = {};
    int ok = decode_image(input_path, in_format, &src) && step.fn(&src, step.arg, &dst);
    free(src.pixels);
    if (ok)
        ok = encode_image(output_path, dst.width, dst.height, dst.pixels, out_format,
                          same_file(input_path, output_path));
    free(dst.pixels);
    return ok;
}

// The flow shared by the quarter turns and mirrors, for one operation
// code: lossless through the EXIF Orientation for a JPEG written as a JPEG
// that carries a value 1..8, through the pixels otherwise.
static int transform_common(const char *input_path, const char *output_path, int op)
{
    size_t length = 0;
    int in_format = FORMAT_UNKNOWN;
    unsigned char *bytes = read_input(input_path, &length, &in_format);
    if (!bytes)
        return 0;
    int out_format = format_from_path(output_path, in_format);
    char exif_msg[256];
    memset(exif_msg, 0, sizeof exif_msg);
    int stored = 0;
    if (in_format == FORMAT_JPEG && out_format == FORMAT_JPEG)
        stored = exif_parse_orientation(bytes, length, exif_msg, sizeof exif_msg);
    if (stored < 1 || stored > 8) {
        free(bytes);
        return transform_pixels(input_path, output_path, in_format, out_format, op_steps[op]);
    }
    int ok = 0;
    size_t out_length = 0;
    int new_value = exif_compose_orientation(op, stored);
    if (new_value <= 0 ||
        !exif_rewrite_orientation(bytes, length, new_value, &out_length, exif_msg,
                                  sizeof exif_msg))
        set_err("exif rewrite: %s", exif_msg);
    else
        ok = write_bytes(output_path, bytes, out_length, same_file(input_path, output_path));
    free(bytes);
    return ok;
}

static int flip_common(const char *input_path, const char *output_path, int vertical)
{
    return transform_common(input_path, output_path, ORIENT_OP_FLIP_H + vertical);
}

extern "C" int quilm_fixed(const char *input_path, const char *output_path, int degrees)
{
    if (!begin_operation(input_path, output_path))
        return 0;
    // Truncating remainders keep every int, the most negative included,
    // inside -359..719.
    int n = ((degrees % 360) + 360) % 360;
    int op = n == 90 ? ORIENT_OP_ROT90 : n == 180 ? ORIENT_OP_ROT180 : n == 270 ? ORIENT_OP_ROT270 : 0;
    if (!op) {
        set_err("degrees must be 90, 180 or 270 (got %d)", degrees);
        return 0;
    }
    return transform_common(input_path, output_path, op);
}

extern "C" int quilm_flip_h(const char *input_path, const char *output_path)
{
    if (!begin_operation(input_path, output_path))
        return 0;
    return flip_common(input_path, output_path, 0);
}

extern "C" int quilm_flip_v(const char *input_path, const char *output_path)
{
    if (!begin_operation(input_path, output_path))
        return 0;
    return flip_common(input_path, output_path, 1);
}

extern "C" int quilm_auto_orient(const char *input_path, const char *output_path)
{
    if (!begin_operation(input_path, output_path))
        return 0;
    size_t length = 0;
    int format = FORMAT_UNKNOWN;
    unsigned char *bytes = read_input(input_path, &length, &format);
    if (!bytes)
        return 0;
    int value = 0;
    if (format == FORMAT_JPEG) {
        char exif_msg[256];
        memset(exif_msg, 0, sizeof exif_msg);
        value = exif_parse_orientation(bytes, length, exif_msg, sizeof exif_msg);
    }
    if (value >= 2 && value <= 8) {
        free(bytes);
        return transform_pixels(input_path, output_path, format,
                                format_from_path(output_path, FORMAT_JPEG), upright_steps[value]);
    }
    // Nothing to turn: the file itself, byte for byte, whatever the
    // output's extension says.
    int ok = write_bytes(output_path, bytes, length, same_file(input_path, output_path));
    free(bytes);
    return ok;
}

extern "C" int quilm_angle(const char *input_path, const char *output_path, float degrees,
                           int red, int green, int blue)
{
    if (!begin_operation(input_path, output_path))
        return 0;
    if (!isfinite(degrees)) {
        set_err("angle must be finite (got %g)", (double)degrees);
        return 0;
    }
    // The bytes only tell the format; the decoder reads the file itself.
    size_t length = 0;
    int format = FORMAT_UNKNOWN;
    unsigned char *bytes = read_input(input_path, &length, &format);
    if (!bytes)
        return 0;
    free(bytes);
    raster src = {}, canvas = {};
    unsigned char background[4];
    background_pixel(red, green, blue, background);
    int ok = decode_image(input_path, format, &src) &&
             angle_canvas(&src, degrees, background, &canvas);
    free(src.pixels);
    if (ok)
        ok = encode_image(output_path, canvas.width, canvas.height, canvas.pixels,
                          format_from_path(output_path, format),
                          same_file(input_path, output_path));
    free(canvas.pixels);
    return ok;
}
