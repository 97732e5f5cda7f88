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
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <emmintrin.h>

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

// Large blocks are asked to be backed by huge pages: far fewer page
// faults when they are first written, and far fewer TLB misses when a turn
// reads its source across the rows.  Either way the block is released
// with free.
static const size_t huge_page = (size_t)2 << 20;

static void *heap_block(size_t n)
{
    if (n < 4 * huge_page)
        return malloc(n);
    void *p = nullptr;
    if (posix_memalign(&p, huge_page, n) != 0)
        return nullptr;
    madvise(p, n, MADV_HUGEPAGE);  // only advice: failure is harmless
    return p;
}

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
    unsigned char *bytes = (unsigned char *)heap_block((size_t)size);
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
    // The next 0xFF at or after p, or n.
    auto next_ff = [b, n](size_t p) -> size_t {
        const void *f = p < n ? memchr(b + p, 0xFF, n - p) : nullptr;
        return f ? (size_t)((const unsigned char *)f - b) : n;
    };
    while (p < n) {
        p = next_ff(p);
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
            while ((p = next_ff(p)) < n) {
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

// The encoders hand over their output a few bytes at a time (the JPEG
// writer a byte per call); the sink gathers them into large blocks.
static const size_t sink_block = (size_t)1 << 20;

// Where an output file is written: straight to its path, opened with "wb";
// or, when that path names the input file itself, to a new temporary file
// beside it that replaces the input only once it is complete and synced,
// so that a failure never destroys the original.
struct sink {
    FILE *fp;
    const char *path;   // the output path as passed, for messages
    char *real_path;    // in place: the file to replace
    char *tmp_path;     // in place: the temporary file
    unsigned char *buf; // sink_block bytes, or null to write straight through
    size_t used;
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

// A sink for an encoder's many small pieces.
static int sink_open_buffered(sink *s, const char *path, int in_place)
{
    if (!sink_open(s, path, in_place))
        return 0;
    s->buf = (unsigned char *)malloc(sink_block);  // without it, writes go straight through
    return 1;
}

static void sink_put(sink *s, const void *data, size_t n)
{
    if (!s->failed && n && fwrite(data, 1, n, s->fp) != n)
        s->failed = 1;
}

static void sink_flush(sink *s)
{
    sink_put(s, s->buf, s->used);
    s->used = 0;
}

static void sink_write(sink *s, const void *data, size_t n)
{
    if (!s->buf || n >= sink_block) {
        if (s->buf)
            sink_flush(s);
        sink_put(s, data, n);
        return;
    }
    if (s->used + n > sink_block)
        sink_flush(s);
    memcpy(s->buf + s->used, data, n);
    s->used += n;
}

// Closes the output; `ok` is what the producer of its bytes reported.
static int sink_close(sink *s, int ok)
{
    if (s->buf) {
        sink_flush(s);
        free(s->buf);
    }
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
    if (!sink_open_buffered(&s, path, in_place))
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
    void *px = heap_block((size_t)width * (size_t)height * 4);
    if (!px)
        set_err("out of memory");
    return (unsigned char *)px;
}

// Pixels are moved as whole 32-bit units.
static inline uint32_t pix_load(const unsigned char *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

static inline void pix_store(unsigned char *p, uint32_t v)
{
    memcpy(p, &v, 4);
}

// A row of n pixels read right to left from `last` (the source pixel that
// becomes the first one), four at a time.
static void pix_reverse_row(unsigned char *d, const unsigned char *last, int n)
{
    int x = 0;
    for (; x + 4 <= n; x += 4) {
        __m128i v = _mm_loadu_si128((const __m128i *)(last - (size_t)(x + 3) * 4));
        _mm_storeu_si128((__m128i *)(d + (size_t)x * 4), _mm_shuffle_epi32(v, 0x1B));
    }
    for (; x < n; x++)
        pix_store(d + (size_t)x * 4, pix_load(last - (size_t)x * 4));
}

// Output pixels of the transposing maps, where a step along an output row
// is a step of a whole source row (col_step = +-w) and a step down the
// output is a step of one source pixel (row_step = +-1).  The output is
// made in 64 x 64 tiles, in order, each of them in 4 x 4 blocks: four
// source rows are read four pixels at a time and transposed in registers,
// so that a tile reads 64 short runs of its source and everything it
// touches stays in the first-level cache.
static void pix_map_transposing(const unsigned char *s, unsigned char *d, int out_w, int out_h,
                                ptrdiff_t start, ptrdiff_t col_step, ptrdiff_t row_step)
{
    const int tile = 64;
    const size_t out_stride = (size_t)out_w * 4;
    const int w4 = out_w & ~3, h4 = out_h & ~3;
    // Of the four source pixels for output rows y..y+3, the one with the
    // lowest address, and the output row its lane 0 belongs to.
    const ptrdiff_t low = row_step > 0 ? 0 : -3;
    // From one output row of a block to the next, and from one source run
    // to the next, in bytes.
    const ptrdiff_t next = row_step > 0 ? (ptrdiff_t)out_stride : -(ptrdiff_t)out_stride;
    const ptrdiff_t cs = col_step * 4;
    for (int ty = 0; ty < h4; ty += tile) {
        const int y_end = ty + tile < h4 ? ty + tile : h4;
        for (int tx = 0; tx < w4; tx += tile) {
            const int x_end = tx + tile < w4 ? tx + tile : w4;
            for (int y = ty; y < y_end; y += 4) {
                const ptrdiff_t row_at = start + (ptrdiff_t)y * row_step + low;
                // Lane j of a source run is output row y + j going down
                // the source, y + 3 - j going up.
                unsigned char *r0 = d + (size_t)(row_step > 0 ? y : y + 3) * out_stride;
                for (int x = tx; x < x_end; x += 4) {
                    const unsigned char *p = s + (row_at + (ptrdiff_t)x * col_step) * 4;
                    __m128i a = _mm_loadu_si128((const __m128i *)p);
                    __m128i b = _mm_loadu_si128((const __m128i *)(p + cs));
                    __m128i c = _mm_loadu_si128((const __m128i *)(p + 2 * cs));
                    __m128i e = _mm_loadu_si128((const __m128i *)(p + 3 * cs));
                    __m128i ab0 = _mm_unpacklo_epi32(a, b), ce0 = _mm_unpacklo_epi32(c, e);
                    __m128i ab1 = _mm_unpackhi_epi32(a, b), ce1 = _mm_unpackhi_epi32(c, e);
                    unsigned char *o = r0 + (size_t)x * 4;
                    _mm_storeu_si128((__m128i *)o, _mm_unpacklo_epi64(ab0, ce0));
                    _mm_storeu_si128((__m128i *)(o + next), _mm_unpackhi_epi64(ab0, ce0));
                    _mm_storeu_si128((__m128i *)(o + 2 * next), _mm_unpacklo_epi64(ab1, ce1));
                    _mm_storeu_si128((__m128i *)(o + 3 * next), _mm_unpackhi_epi64(ab1, ce1));
                }
            }
        }
    }
    // The last columns and rows that make no whole block.
    for (int y = 0; y < out_h; y++) {
        const int x_from = y < h4 ? w4 : 0;
        const ptrdiff_t at = start + (ptrdiff_t)y * row_step;
        unsigned char *o = d + (size_t)y * out_stride;
        for (int x = x_from; x < out_w; x++)
            pix_store(o + (size_t)x * 4, pix_load(s + (at + (ptrdiff_t)x * col_step) * 4));
    }
}

// Output pixel (x, y) is source pixel number start + y * row_step +
// x * col_step, counted in pixels through the source block.  Either the
// output's rows are source rows (col_step = +-1), copied or reversed, or
// they are source columns (col_step = +-w).
static int pix_map(const raster *src, int out_w, int out_h, ptrdiff_t start,
                   ptrdiff_t col_step, ptrdiff_t row_step, raster *out)
{
    unsigned char *px = pix_block(out_w, out_h);
    if (!px)
        return 0;
    const unsigned char *s = src->pixels;
    const size_t out_stride = (size_t)out_w * 4;
    if (col_step == 1 || col_step == -1) {
        for (int y = 0; y < out_h; y++) {
            const unsigned char *first = s + (start + (ptrdiff_t)y * row_step) * 4;
            if (col_step == 1)
                memcpy(px + (size_t)y * out_stride, first, out_stride);
            else
                pix_reverse_row(px + (size_t)y * out_stride, first, out_w);
        }
    } else {
        pix_map_transposing(s, px, out_w, out_h, start, col_step, row_step);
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

// Narrows [lo, hi) to the indices 0..n-1 where `inside` holds, for a
// predicate that is monotonic in the index and flips near `guess` (if it
// flips at all): the guess only shortens the walk to the exact place.
template <typename P>
static void angle_narrow(int n, double guess, P inside, int *lo, int *hi)
{
    const bool first = inside(0), last = inside(n - 1);
    if (first && last)
        return;
    if (!first && !last) {
        *lo = n;
        *hi = 0;
        return;
    }
    int e = !(guess >= 0) ? 0 : guess > n ? n : (int)guess;
    if (!first) {  // false, then true from some index on
        while (e > 0 && inside(e - 1))
            e--;
        while (e < n && !inside(e))
            e++;
        *lo = e > *lo ? e : *lo;
    } else {  // true up to some index
        while (e > 0 && !inside(e - 1))
            e--;
        while (e < n && inside(e))
            e++;
        *hi = e < *hi ? e : *hi;
    }
}

// One canvas pixel from the 2 x 2 block at p (a source of at least 2 x 2
// pixels), its four components in the four lanes, with the weights fx and
// fy in every lane: the same single-precision operations, in the same
// order, as sample_bilinear.  Its clamps to 0..255 are left out: with
// weights in 0..1 each interpolation lies within a few units in the last
// place of the range of its two ends, so that value + 0.5 truncates to the
// same 0..255 either way.
static inline void angle_blend(const unsigned char *p, size_t stride, __m128 fx, __m128 fy,
                               unsigned char *out)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i row0 = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)p), zero);
    const __m128i row1 = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)(p + stride)), zero);
    const __m128 p00 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(row0, zero));
    const __m128 p01 = _mm_cvtepi32_ps(_mm_unpackhi_epi16(row0, zero));
    const __m128 p10 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(row1, zero));
    const __m128 p11 = _mm_cvtepi32_ps(_mm_unpackhi_epi16(row1, zero));
    const __m128 top = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(p01, p00), fx), p00);
    const __m128 bottom = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(p11, p10), fx), p10);
    const __m128 value = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(bottom, top), fy), top);
    __m128i n = _mm_cvttps_epi32(_mm_add_ps(value, _mm_set1_ps(0.5f)));
    n = _mm_packs_epi32(n, n);
    n = _mm_packus_epi16(n, n);
    pix_store(out, (uint32_t)_mm_cvtsi128_si32(n));
}

// How many pixels ahead along the row the source is fetched into the
// cache: a row of the canvas crosses the source's rows, so that its reads
// run across far more cache lines than the hardware follows by itself.
static const int angle_fetch_ahead = 32;

// Canvas pixels lo..hi-1 of one row, all inside the picture, two at a
// time: their positions in double precision as in the per-pixel formula,
// the 2 x 2 block's corner clamped to 0..size-2 (truncation is floor for
// every position from -0.5 on, once clamped at 0), and the weights
// clamped to 0..1.
static void angle_run(const raster *src, double c, double s, double sj, double cj, double bx,
                      double by, int lo, int hi, unsigned char *row)
{
    const size_t stride = (size_t)src->width * 4;
    const __m128d vc = _mm_set1_pd(c), vs = _mm_set1_pd(-s), vsj = _mm_set1_pd(sj),
                  vcj = _mm_set1_pd(cj), vbx = _mm_set1_pd(bx), vby = _mm_set1_pd(by),
                  half = _mm_set1_pd(0.5), zero = _mm_setzero_pd(),
                  x_top = _mm_set1_pd(src->width - 2), y_top = _mm_set1_pd(src->height - 2);
    const __m128 one = _mm_set1_ps(1.0f), fzero = _mm_setzero_ps();
    // Where the pixel angle_fetch_ahead on lies, near enough (a fetch
    // needs no exact address, and one outside the block is dropped).
    const uintptr_t base = (uintptr_t)src->pixels;
    double fu = ((c * (lo + angle_fetch_ahead + 0.5) + sj) + bx) - 0.5;
    double fv = (((-s) * (lo + angle_fetch_ahead + 0.5) + cj) + by) - 0.5;
    const double du = 2 * c, dv = -2 * s;
    // The two pixels' centres, i + 0.5 and i + 1.5: exact, and so is each
    // step by 2.
    __m128d at = _mm_set_pd(lo + 1.5, lo + 0.5);
    const __m128d two = _mm_set1_pd(2.0);
    for (int i = lo; i < hi; i += 2, at = _mm_add_pd(at, two)) {
        const uintptr_t ahead = base + (uintptr_t)((intptr_t)fv * (intptr_t)stride + (intptr_t)fu * 4);
        _mm_prefetch((const char *)ahead, _MM_HINT_T0);
        _mm_prefetch((const char *)(ahead + stride), _MM_HINT_T0);
        fu += du;
        fv += dv;

        const __m128d u = _mm_sub_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(vc, at), vsj), vbx), half);
        const __m128d v = _mm_sub_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(vs, at), vcj), vby), half);
        const __m128i xi = _mm_cvttpd_epi32(_mm_min_pd(_mm_max_pd(u, zero), x_top));
        const __m128i yi = _mm_cvttpd_epi32(_mm_min_pd(_mm_max_pd(v, zero), y_top));
        // Lanes fx0 fx1 fy0 fy1.
        __m128 f = _mm_movelh_ps(_mm_cvtpd_ps(_mm_sub_pd(u, _mm_cvtepi32_pd(xi))),
                                 _mm_cvtpd_ps(_mm_sub_pd(v, _mm_cvtepi32_pd(yi))));
        f = _mm_min_ps(_mm_max_ps(f, fzero), one);
        const size_t x0 = (size_t)_mm_cvtsi128_si32(xi), y0 = (size_t)_mm_cvtsi128_si32(yi);
        angle_blend(src->pixels + y0 * stride + x0 * 4, stride, _mm_shuffle_ps(f, f, 0x00),
                    _mm_shuffle_ps(f, f, 0xAA), row + (size_t)i * 4);
        if (i + 1 < hi) {
            const size_t x1 = (size_t)_mm_cvtsi128_si32(_mm_shuffle_epi32(xi, 1)),
                         y1 = (size_t)_mm_cvtsi128_si32(_mm_shuffle_epi32(yi, 1));
            angle_blend(src->pixels + y1 * stride + x1 * 4, stride, _mm_shuffle_ps(f, f, 0x55),
                        _mm_shuffle_ps(f, f, 0xFF), row + (size_t)(i + 1) * 4);
        }
    }
}

// Where the canvas of a w x h source turned by `degrees` lies: its size,
// and the terms of the map from a canvas pixel's centre (i + 0.5, j + 0.5)
// to its sample position in the source,
//   u = ((c * (i + 0.5) + s * (j + 0.5)) + bx) - 0.5
//   v = (((-s) * (i + 0.5) + c * (j + 0.5)) + by) - 0.5.
struct angle_frame {
    int width, height;
    double c, s, bx, by;
};

static angle_frame angle_geometry(int w, int h, float degrees)
{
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
    angle_frame f;
    f.width = cw;
    f.height = ch;
    f.c = c;
    f.s = s;
    f.bx = (c * dx + s * dy) + kx;
    f.by = ((-s) * dx + c * dy) + ky;
    return f;
}

// The source turned counter-clockwise by `degrees` about its centre onto
// the whole-pixel box around the turned picture; canvas pixels whose
// centres fall outside the picture take `background`.  Row by row: the
// run of pixels inside the picture is found first, so that neither the
// background nor the samples need a test per pixel.
static int angle_canvas(const raster *src, float degrees, const unsigned char background[4],
                        raster *out)
{
    const int w = src->width, h = src->height;
    const angle_frame f = angle_geometry(w, h, degrees);
    const int cw = f.width, ch = f.height;
    const double c = f.c, s = f.s, bx = f.bx, by = f.by;

    unsigned char *px = pix_block(cw, ch);
    if (!px)
        return 0;
    const double u_max = (w - 1) + 0.5, v_max = (h - 1) + 0.5;
    const uint32_t fill = pix_load(background);
    for (int j = 0; j < ch; j++) {
        unsigned char *d = px + (size_t)j * cw * 4;
        const double sj = s * (j + 0.5), cj = c * (j + 0.5);
        // Sample positions along the row; each is monotonic in i, so the
        // pixels whose centres fall inside the picture form one run.
        auto u_at = [&](int i) { return ((c * (i + 0.5) + sj) + bx) - 0.5; };
        auto v_at = [&](int i) { return (((-s) * (i + 0.5) + cj) + by) - 0.5; };
        int lo = 0, hi = cw;
        angle_narrow(cw, (-(sj + bx)) / c - 0.5, [&](int i) { return u_at(i) >= -0.5; }, &lo, &hi);
        angle_narrow(cw, ((u_max + 0.5) - (sj + bx)) / c - 0.5, [&](int i) { return u_at(i) <= u_max; },
                     &lo, &hi);
        angle_narrow(cw, (-(cj + by)) / (-s) - 0.5, [&](int i) { return v_at(i) >= -0.5; }, &lo, &hi);
        angle_narrow(cw, ((v_max + 0.5) - (cj + by)) / (-s) - 0.5,
                     [&](int i) { return v_at(i) <= v_max; }, &lo, &hi);
        if (lo >= hi)
            lo = hi = cw;
        for (int i = 0; i < lo; i++)
            pix_store(d + (size_t)i * 4, fill);
        for (int i = hi; i < cw; i++)
            pix_store(d + (size_t)i * 4, fill);
        if (w >= 2 && h >= 2) {
            angle_run(src, c, s, sj, cj, bx, by, lo, hi, d);
        } else {
            for (int i = lo; i < hi; i++)
                sample_bilinear(src, u_at(i), v_at(i), d + (size_t)i * 4);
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
