// Our own PNG decoder, with stb_image's pixels.
//
// The chunks are read first, as stb_image reads them, up to IEND: the
// file is taken only where stb_image would decode it (every refusal of
// its chunk walk is a refusal here), and only where no byte past the end
// of the file is read.  Then the image data is inflated in pieces read
// from the file as the inflater needs them, straight into the raster's
// block: the filtered rows are inflated into its tail and each row, once
// the inflater no longer looks back at it, is unfiltered and turned into
// RGBA forwards into its place at the front.  Interlaced pictures are
// inflated whole into a block of their own and spread from there.
//
// stb_image's own ways, which the pixels follow:
//   - colour type 2, 4 and 6 are taken at 1, 2 and 4 bits as long as a
//     row's bytes are no more than its pixels (samples not scaled: only
//     grey is), and tRNS values are scaled by the bit depth whatever the
//     colour type;
//   - palette entries the file never sets are (0, 0, 0, 0), stb_image's
//     palette being a local that the codecs' unit starts at zero; a later
//     PLTE overwrites the entries it has and leaves the others;
//   - 16-bit samples keep their high byte, while tRNS compares all 16 bits;
//   - data past the rows is inflated and checked, then dropped.
// Left to stb_image, besides every file it refuses and every file cut
// short: the iPhone's CgBI files, pictures of 2^28 pixels or more, chunks
// of 2^31 bytes or more, streams whose last code has fewer than 16 bits
// behind it, and streams that go on for more than 16 MB past the rows.
#include "png_decoder.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "inflate.h"
#include "kernels.h"
#include "png_unfilter.h"

namespace quilm {

namespace {

// The input buffer of the inflater; and how far behind the inflater the
// unfiltered rows stay, the most a match looks back.
const size_t input_piece = (size_t)256 << 10;
const size_t window = 32768;
// The most output past the rows that is inflated to be checked.
const uint64_t most_past_rows = (uint64_t)1 << 24;

const unsigned char adam7_x0[7] = {0, 4, 0, 2, 0, 1, 0}, adam7_y0[7] = {0, 0, 4, 0, 2, 0, 1};
const unsigned char adam7_dx[7] = {8, 8, 4, 4, 2, 2, 1}, adam7_dy[7] = {8, 8, 8, 4, 4, 2, 2};

// What a sample of 1, 2, 4 or 8 bits is multiplied by to make 8 bits.
const unsigned char depth_scale[9] = {0, 0xFF, 0x55, 0, 0x11, 0, 0, 0, 0x01};

struct png_format {
    uint32_t width, height;
    unsigned depth, color, channels, interlace;
    int has_trans;
    unsigned char tc8[3];
    uint16_t tc16[3];
    unsigned pal_len;
    unsigned char palette[1024];  // RGBA
    uint64_t first_idat, idat_bytes;
    uint64_t iend;
};

// Bytes of one row of `pixels` pixels, without its filter byte.
uint64_t row_bytes(const png_format *f, uint32_t pixels)
{
    return ((uint64_t)f->channels * pixels * f->depth + 7) >> 3;
}

// IHDR as stb_image checks it, in its order.
int read_header(png_format *f, const unsigned char *h)
{
    f->width = be32(h);
    f->height = be32(h + 4);
    f->depth = h[8];
    f->color = h[9];
    f->interlace = h[12];
    const uint32_t max_side = 1u << 24;
    if (f->height > max_side || f->width > max_side)
        return 0;
    if (f->depth != 1 && f->depth != 2 && f->depth != 4 && f->depth != 8 && f->depth != 16)
        return 0;
    if (f->color > 6 || (f->color == 3 && f->depth == 16) || (f->color != 3 && (f->color & 1)))
        return 0;
    if (h[10] || h[11] || f->interlace > 1 || !f->width || !f->height)
        return 0;
    f->channels = f->color == 3 ? 1 : (f->color & 2 ? 3 : 1) + (f->color & 4 ? 1 : 0);
    const unsigned n = f->color == 3 ? 4 : f->channels;
    return (1u << 30) / f->width / n >= f->height;
}

// The chunks up to IEND, as stb_image reads them: 1 where it goes on to
// decode the image data, 0 where it refuses the file, where it would read
// past the end, and for the iPhone's files.
int read_chunks(const input_file *in, png_format *f)
{
    static const unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    unsigned char h[8], d[768];
    if (input_read(in, 0, h, 8) != 8 || memcmp(h, signature, 8) != 0)
        return 0;
    int first = 1;
    for (uint64_t p = 8;;) {
        if (input_read(in, p, h, 8) != 8)
            return 0;
        const uint32_t length = be32(h), type = be32(h + 4);
        const uint64_t next = p + 12 + length;
        // stb_image skips a length of 2^31 or more its own way; and it
        // reads every chunk's CRC, IEND's too.
        if (length > INT_MAX || next > in->size)
            return 0;
        if (type != png_chunk_type("CgBI") && type != png_chunk_type("IHDR") && first)
            return 0;
        switch (type) {
        case png_chunk_type("CgBI"):
            return 0;
        case png_chunk_type("IHDR"):
            if (!first || length != 13 || input_read(in, p + 8, d, 13) != 13 || !read_header(f, d))
                return 0;
            first = 0;
            break;
        case png_chunk_type("PLTE"):
            if (length > 768 || length % 3 || input_read(in, p + 8, d, length) != length)
                return 0;
            f->pal_len = length / 3;
            for (unsigned i = 0; i < f->pal_len; i++) {
                memcpy(f->palette + 4 * i, d + 3 * i, 3);
                f->palette[4 * i + 3] = 255;
            }
            break;
        case png_chunk_type("tRNS"):
            if (f->idat_bytes)
                return 0;
            if (f->color == 3) {
                if (!f->pal_len || length > f->pal_len || input_read(in, p + 8, d, length) != length)
                    return 0;
                for (unsigned i = 0; i < length; i++)
                    f->palette[4 * i + 3] = d[i];
            } else {
                if (!(f->channels & 1) || length != f->channels * 2 ||
                    input_read(in, p + 8, d, length) != length)
                    return 0;
                f->has_trans = 1;
                for (unsigned k = 0; k < f->channels; k++) {
                    f->tc16[k] = (uint16_t)(d[2 * k] << 8 | d[2 * k + 1]);
                    if (f->depth <= 8)
                        f->tc8[k] = (unsigned char)(d[2 * k + 1] * depth_scale[f->depth]);
                }
            }
            break;
        case png_chunk_type("IDAT"):
            if (f->color == 3 && !f->pal_len)
                return 0;
            if (!f->first_idat)
                f->first_idat = p;
            f->idat_bytes += length;
            if (f->idat_bytes > INT_MAX)
                return 0;
            break;
        case png_chunk_type("IEND"):
            if (!f->idat_bytes)
                return 0;
            f->iend = p;
            return 1;
        default:
            if (!(type & (1u << 29)))
                return 0;  // an unknown critical chunk
            break;
        }
        p = next;
    }
}

// The concatenated data of the IDAT chunks, walked again from the first.
struct idat_reader {
    const input_file *in;
    uint64_t pos, left;  // in the current chunk's data
    uint64_t next;       // the next chunk's header
    uint64_t iend;
    int failed;          // the file read short, or is not as it was
};

size_t read_idat(void *context, unsigned char *buf, size_t n)
{
    idat_reader *r = (idat_reader *)context;
    size_t got = 0;
    while (got < n && !r->failed) {
        while (!r->left && r->next < r->iend) {
            unsigned char h[8];
            if (input_read(r->in, r->next, h, 8) != 8 || be32(h) > INT_MAX) {
                r->failed = 1;
                return got;
            }
            r->pos = r->next + 8;
            r->next += 12 + (uint64_t)be32(h);
            if (be32(h + 4) == png_chunk_type("IDAT"))
                r->left = be32(h);
        }
        if (!r->left || r->next > r->iend) {
            r->failed |= r->next > r->iend;
            break;
        }
        const size_t k = n - got < r->left ? n - got : (size_t)r->left;
        if (input_read(r->in, r->pos, buf + got, k) != k) {
            r->failed = 1;
            break;
        }
        got += k;
        r->pos += k;
        r->left -= k;
    }
    return got;
}

// One unfiltered row of n pixels to RGBA, pixels `step` bytes apart.
void to_rgba(const png_format *f, const unsigned char *u, uint32_t n, unsigned char *o, size_t step)
{
    const int trans = f->has_trans;
    if (f->depth == 8 && step == 4 && !trans) {
        switch (f->color) {
        case 2:
            kernels().png_rgb_to_rgba(u, o, n);
            return;
        case 0:
            for (uint32_t i = 0; i < n; i++)
                pix_store(o + 4 * i, u[i] * 0x00010101u | 0xFF000000u);
            return;
        case 3: {
            uint32_t colours[256];
            memcpy(colours, f->palette, sizeof colours);
            for (uint32_t i = 0; i < n; i++)
                pix_store(o + 4 * i, colours[u[i]]);
            return;
        }
        default:
            break;
        }
    }
    if (f->depth == 8) {
        for (uint32_t i = 0; i < n; i++, o += step) {
            switch (f->color) {
            case 0:
                o[0] = o[1] = o[2] = u[i];
                o[3] = trans && u[i] == f->tc8[0] ? 0 : 255;
                break;
            case 2:
                memcpy(o, u + 3 * i, 3);
                o[3] = trans && memcmp(u + 3 * i, f->tc8, 3) == 0 ? 0 : 255;
                break;
            case 3:
                memcpy(o, f->palette + 4 * u[i], 4);
                break;
            case 4:
                o[0] = o[1] = o[2] = u[2 * i];
                o[3] = u[2 * i + 1];
                break;
            default:
                memcpy(o, u + 4 * i, 4);
                break;
            }
        }
        return;
    }
    const unsigned ch = f->channels & 7, depth = f->depth, mask = (1u << depth) - 1;
    for (uint32_t i = 0; i < n; i++, o += step) {
        unsigned char s[4];
        int matches = trans;
        for (unsigned k = 0; k < ch && k < 4; k++) {
            const size_t j = (size_t)i * ch + k;
            if (depth == 16) {
                s[k] = u[2 * j];
                matches &= (unsigned)(u[2 * j] << 8 | u[2 * j + 1]) == f->tc16[k < 3 ? k : 0];
            } else {
                const size_t bit = j * depth;
                const unsigned v = (unsigned)(u[bit >> 3] >> (8 - depth - (bit & 7))) & mask;
                s[k] = (unsigned char)(f->color == 0 ? v * depth_scale[depth] : v);
                matches &= s[k] == f->tc8[k < 3 ? k : 0];
            }
        }
        switch (f->color) {
        case 0:
            o[0] = o[1] = o[2] = s[0];
            o[3] = matches ? 0 : 255;
            break;
        case 2:
            memcpy(o, s, 3);
            o[3] = matches ? 0 : 255;
            break;
        case 3:
            memcpy(o, f->palette + 4 * s[0], 4);
            break;
        case 4:
            o[0] = o[1] = o[2] = s[0];
            o[3] = s[1];
            break;
        default:
            memcpy(o, s, 4);
            break;
        }
    }
}

unsigned filter_bpp(const png_format *f)
{
    return f->depth < 8 ? 1 : f->channels * f->depth / 8;
}

// Rows inflated into the tail of the raster's block and unfiltered into
// its front.  Row j's filtered bytes lie at `base + j * stride`, its
// pixels at j * width * 4; the block holds whichever is the larger, so
// that a row's pixels never reach past its own filtered bytes, and the
// filtered bytes before `out - window` are no longer looked at.
int decode_rows(const png_format *f, idat_reader *src, unsigned char *block, size_t size)
{
    const png_unfilter_fn unfilter = kernels().png_unfilter;
    const size_t rb = (size_t)row_bytes(f, f->width), stride = rb + 1, filtered = stride * f->height;
    const size_t out_row = (size_t)f->width * 4;
    const unsigned bpp = filter_bpp(f);
    const int direct = f->depth == 8 && f->color == 6;  // unfiltered rows are the pixels
    unsigned char *const base = block + size - filtered, *const end = base + filtered;
    unsigned char *rows = (unsigned char *)calloc(3, rb + 16);
    inflater *z = inflate_open(base, end, read_idat, src, input_piece);
    int ok = rows && z;
    unsigned char *zero = rows, *cur = rows + rb + 16, *prev = zero;
    uint32_t next = 0;
    int r = INFLATE_MORE;
    while (ok) {
        const unsigned char *out = inflate_out(z);
        uint32_t ready = f->height;
        if (out < end)
            ready = (size_t)(out - base) < window ? 0 : (uint32_t)((size_t)(out - base - window) / stride);
        for (; next < ready && ok; next++) {
            const unsigned char *raw = base + next * stride;
            unsigned char *pixels = block + next * out_row;
            if (raw[0] > 4) {
                ok = 0;
            } else if (direct) {
                unfilter(raw[0], 4, pixels, raw + 1, next ? pixels - out_row : zero, rb);
            } else {
                unfilter(raw[0], bpp, cur, raw + 1, prev, rb);
                to_rgba(f, cur, f->width, pixels, 4);
                prev = cur;
                cur = cur == rows + rb + 16 ? rows + 2 * (rb + 16) : rows + rb + 16;
            }
        }
        if (!ok || next == f->height)
            break;
        if (r == INFLATE_DONE) {
            ok = 0;  // not enough data for the rows
            break;
        }
        size_t target = (next + (size_t)1) * stride + window;
        if (target < (size_t)(out - base) + (64 << 10))
            target = (size_t)(out - base) + (64 << 10);
        r = inflate_run(z, target < filtered ? base + target : end, filtered + most_past_rows);
        ok = r != INFLATE_FAIL;
    }
    if (ok && r != INFLATE_DONE)
        ok = inflate_run(z, end + inflate_slack, filtered + most_past_rows) == INFLATE_DONE;
    free(z);
    free(rows);
    return ok && !src->failed;
}

// An interlaced picture: inflated whole, then each pass unfiltered in
// place and spread over the raster.
int decode_passes(const png_format *f, idat_reader *src, unsigned char *pixels, uint64_t filtered)
{
    const png_unfilter_fn unfilter = kernels().png_unfilter;
    const unsigned bpp = filter_bpp(f);
    unsigned char *data = (unsigned char *)heap_block((size_t)filtered + inflate_slack);
    unsigned char *zero = (unsigned char *)calloc(1, (size_t)row_bytes(f, f->width) + 16);
    inflater *z = data ? inflate_open(data, data + filtered, read_idat, src, input_piece) : nullptr;
    int ok = zero && z &&
             inflate_run(z, data + filtered + inflate_slack, filtered + most_past_rows) == INFLATE_DONE &&
             inflate_out(z) >= data + filtered && !src->failed;
    free(z);
    unsigned char *raw = data;
    for (int p = 0; p < 7 && ok; p++) {
        const uint32_t w = (f->width + adam7_dx[p] - 1 - adam7_x0[p]) / adam7_dx[p];
        const uint32_t h = (f->height + adam7_dy[p] - 1 - adam7_y0[p]) / adam7_dy[p];
        if (!w || !h)
            continue;
        const size_t rb = (size_t)row_bytes(f, w);
        const unsigned char *prior = zero;
        for (uint32_t j = 0; j < h && ok; j++, raw += rb + 1) {
            const size_t y = adam7_y0[p] + (size_t)j * adam7_dy[p];
            if (!(ok = raw[0] <= 4))
                break;
            unfilter(raw[0], bpp, raw + 1, raw + 1, prior, rb);
            to_rgba(f, raw + 1, w, pixels + (y * f->width + adam7_x0[p]) * 4, (size_t)4 * adam7_dx[p]);
            prior = raw + 1;
        }
    }
    free(zero);
    free(data);
    return ok;
}

}  // namespace

uint64_t png_filtered_bytes(uint32_t width, uint32_t height, unsigned bits_per_pixel, int interlaced)
{
    if (!interlaced)
        return (((uint64_t)width * bits_per_pixel + 7) / 8 + 1) * height;
    uint64_t sum = 0;
    for (int p = 0; p < 7; p++) {
        const uint64_t w = (width + adam7_dx[p] - 1 - adam7_x0[p]) / adam7_dx[p];
        const uint64_t h = (height + adam7_dy[p] - 1 - adam7_y0[p]) / adam7_dy[p];
        if (w && h)
            sum += ((w * bits_per_pixel + 7) / 8 + 1) * h;
    }
    return sum;
}

int png_decode(const input_file *in, raster *out)
{
    png_format *f = (png_format *)calloc(1, sizeof(png_format));
    int ok = f && read_chunks(in, f);
    uint64_t filtered = 0, pixels = 0;
    if (ok) {
        // stb_image refuses rows of more bytes than pixels below 8 bits.
        ok = f->depth >= 8 || f->channels * f->depth <= 8;
        filtered = png_filtered_bytes(f->width, f->height, f->channels * f->depth, f->interlace);
        pixels = (uint64_t)f->width * f->height;
        // Its sizes are ints, the 16-bit picture of 8 bytes a pixel the
        // largest; and it makes room for the rows (a guess in 32 bits)
        // with an int.
        const uint64_t guess =
            (uint32_t)((f->width * f->depth + 7) / 8 * f->height * f->channels + f->height);
        ok = ok && pixels * 8 <= INT_MAX && guess <= INT_MAX &&
             png_declared_within_data(filtered, f->idat_bytes);
    }
    unsigned char *block = nullptr;
    if (ok) {
        idat_reader src = {in, 0, 0, f->first_idat, f->iend, 0};
        if (f->interlace) {
            block = (unsigned char *)heap_block((size_t)pixels * 4);
            ok = block && decode_passes(f, &src, block, filtered);
        } else {
            const size_t size = pixels * 4 > filtered ? (size_t)pixels * 4 : (size_t)filtered;
            block = (unsigned char *)heap_block(size + inflate_slack);
            ok = block && decode_rows(f, &src, block, size);
        }
    }
    if (ok) {
        out->width = (int)f->width;
        out->height = (int)f->height;
        out->pixels = block;
    } else {
        free(block);
    }
    free(f);
    return ok;
}

}  // namespace quilm
