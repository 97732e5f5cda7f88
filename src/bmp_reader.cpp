// The BMP header as stb_image 2.27 reads it, and the fast path for the
// common uncompressed files.  The fast path takes a file only when every
// step of the decoder's reading of it is known: a header the decoder
// accepts, its pixels right after it, every row inside the file.  Then the
// rows are read straight into the pixel block and converted where they
// lie.
#include "bmp_reader.h"

#include <emmintrin.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/uio.h>
#include <tmmintrin.h>
#include <unistd.h>

#include "kernels.h"

namespace quilm {

// Bytes beyond the data read as 0, as the decoder's do.
struct le_bytes {
    const unsigned char *b;
    size_t n;
    unsigned at(size_t i) const { return i < n ? b[i] : 0; }
    unsigned u16(size_t i) const { return at(i) | at(i + 1) << 8; }
    uint32_t u32(size_t i) const { return (uint32_t)u16(i) | (uint32_t)u16(i + 2) << 16; }
};

// The decoder's default masks for an uncompressed file (for any other
// compression it leaves them as they are).
static void bmp_default_masks(bmp_header *h)
{
    if (h->compression != 0)
        return;
    uint32_t *m = h->masks;
    if (h->bpp == 16) {
        m[0] = 31u << 10;
        m[1] = 31u << 5;
        m[2] = 31u;
    } else if (h->bpp == 32) {
        m[0] = 0xFFu << 16;
        m[1] = 0xFFu << 8;
        m[2] = 0xFFu;
        m[3] = 0xFFu << 24;
        h->zero_alpha_opaque = 1;
    } else {
        m[0] = m[1] = m[2] = m[3] = 0;
    }
}

int bmp_parse_header(const unsigned char *bytes, size_t length, bmp_header *h)
{
    const le_bytes f = {bytes, length};
    *h = bmp_header{};
    // The decoder's test for a BMP reads 18 bytes; in a shorter file it
    // reads past the end, which spoils the first byte for the loader.
    if (length < 18 || f.at(0) != 'B' || f.at(1) != 'M')
        return 0;
    h->offset = (int)f.u32(10);
    h->header_size = (int)f.u32(14);
    h->extra_read = 14;
    const int hsz = h->header_size;
    if (hsz != 12 && hsz != 40 && hsz != 56 && hsz != 108 && hsz != 124)
        return 0;
    if (h->offset < 0)
        return 0;
    size_t p;
    if (hsz == 12) {
        h->width = f.u16(18);
        h->height = f.u16(20);
        p = 22;
    } else {
        h->width = f.u32(18);
        h->height = f.u32(22);
        p = 26;
    }
    if (f.u16(p) != 1)
        return 0;
    h->bpp = (int)f.u16(p + 2);
    p += 4;
    if (hsz == 12)
        return 1;
    const int compression = (int)f.u32(p);
    h->compression = compression;
    p += 4 + 20;
    if (compression == 1 || compression == 2 || compression >= 4)
        return 0;  // run-length coded, or JPEG, PNG and others
    if (compression == 3 && h->bpp != 16 && h->bpp != 32)
        return 0;
    if (hsz == 40 || hsz == 56) {
        if (hsz == 56)
            p += 16;  // masks inside the header, which the decoder skips
        if (h->bpp == 16 || h->bpp == 32) {
            if (compression == 0) {
                bmp_default_masks(h);
            } else if (compression == 3) {
                for (int k = 0; k < 3; k++)
                    h->masks[k] = f.u32(p + 4 * (size_t)k);
                h->extra_read += 12;
                if (h->masks[0] == h->masks[1] && h->masks[1] == h->masks[2])
                    return 0;
            } else {
                return 0;
            }
        }
    } else {
        for (int k = 0; k < 4; k++)
            h->masks[k] = f.u32(p + 4 * (size_t)k);
        if (compression != 3)
            bmp_default_masks(h);
    }
    return 1;
}

size_t bmp_header_end(const bmp_header *h, size_t length)
{
    size_t end = (size_t)h->extra_read + (size_t)h->header_size;
    return end <= length ? end : length + 1;
}

uint32_t bmp_rows(const bmp_header *h)
{
    return (int32_t)h->height < 0 ? 0u - h->height : h->height;
}

// --- the fast path -----------------------------------------------------

// How the stored pixels become RGBA.
enum bmp_layout {
    BMP_BGR,   // 24-bit: alpha 255
    BMP_BGRX,  // 32-bit, no alpha mask: alpha 255
    BMP_BGRA,  // 32-bit with the alpha byte as it is
};

// Pixels i .. w - 1 of a 24-bit row, one at a time.
static inline void bmp_widen_from(unsigned char *row, int w, int i)
{
    const unsigned char *in = row + w;
    for (; i < w; i++) {
        const unsigned char *s = in + 3 * (size_t)i;
        const unsigned char b = s[0], g = s[1], r = s[2];
        unsigned char *o = row + 4 * (size_t)i;
        o[0] = r;
        o[1] = g;
        o[2] = b;
        o[3] = 255;
    }
}

// 24-bit rows: the row's 3 * w stored bytes lie at the end of its 4 * w
// bytes in the block, and are widened from the front.  Each pixel is read
// before anything is written over it: 16 pixels at a time are all loaded
// before their 64 bytes are stored, which reach no further than the next
// 16 pixels' bytes.
__attribute__((target("ssse3"))) static void bmp_widen_rows_ssse3(unsigned char *row, int w, int rows)
{
    const __m128i order = _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
    const __m128i opaque = _mm_set1_epi32((int)0xFF000000u);
    const size_t row_bytes = (size_t)w * 4;
    for (int r = 0; r < rows; r++, row += row_bytes) {
        const unsigned char *in = row + w;
        int i = 0;
        // The last load of a group reads 4 bytes past its 48; stopping 2
        // pixels short keeps them inside the row.
        for (; i + 18 <= w; i += 16) {
            const unsigned char *s = in + 3 * (size_t)i;
            __m128i a = _mm_loadu_si128((const __m128i *)s);
            __m128i b = _mm_loadu_si128((const __m128i *)(s + 12));
            __m128i c = _mm_loadu_si128((const __m128i *)(s + 24));
            __m128i d = _mm_loadu_si128((const __m128i *)(s + 36));
            unsigned char *o = row + 4 * (size_t)i;
            _mm_storeu_si128((__m128i *)o, _mm_or_si128(_mm_shuffle_epi8(a, order), opaque));
            _mm_storeu_si128((__m128i *)(o + 16), _mm_or_si128(_mm_shuffle_epi8(b, order), opaque));
            _mm_storeu_si128((__m128i *)(o + 32), _mm_or_si128(_mm_shuffle_epi8(c, order), opaque));
            _mm_storeu_si128((__m128i *)(o + 48), _mm_or_si128(_mm_shuffle_epi8(d, order), opaque));
        }
        bmp_widen_from(row, w, i);
    }
}

static void bmp_widen_rows_plain(unsigned char *row, int w, int rows)
{
    for (int r = 0; r < rows; r++, row += (size_t)w * 4)
        bmp_widen_from(row, w, 0);
}

// 32-bit rows in place, from pixel i on: blue and red swapped, alpha made
// 255 or kept; returns the OR of the stored alpha bytes (in bits 24..31).
static uint32_t bmp_swap_from(unsigned char *p, size_t i, size_t pixels, int opaque)
{
    uint32_t alpha = 0;
    for (; i < pixels; i++) {
        unsigned char *o = p + 4 * i;
        unsigned char b = o[0];
        alpha |= (uint32_t)o[3] << 24;
        o[0] = o[2];
        o[2] = b;
        if (opaque)
            o[3] = 255;
    }
    return alpha;
}

static uint32_t bmp_swap_rows_plain(unsigned char *p, size_t pixels, int opaque)
{
    return bmp_swap_from(p, 0, pixels, opaque);
}

static uint32_t bmp_swap_rows_sse2(unsigned char *p, size_t pixels, int opaque)
{
    const __m128i ga = _mm_set1_epi32((int)0xFF00FF00u), rb = _mm_set1_epi32(0x00FF00FF);
    const __m128i set_alpha = _mm_set1_epi32(opaque ? (int)0xFF000000u : 0);
    __m128i seen = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 4 <= pixels; i += 4) {
        __m128i v = _mm_loadu_si128((const __m128i *)(p + 4 * i));
        seen = _mm_or_si128(seen, v);
        __m128i x = _mm_and_si128(v, rb);
        x = _mm_or_si128(_mm_srli_epi32(x, 16), _mm_slli_epi32(x, 16));
        v = _mm_or_si128(_mm_or_si128(_mm_and_si128(v, ga), x), set_alpha);
        _mm_storeu_si128((__m128i *)(p + 4 * i), v);
    }
    uint32_t lanes[4];
    _mm_storeu_si128((__m128i *)lanes, seen);
    const uint32_t alpha = lanes[0] | lanes[1] | lanes[2] | lanes[3];
    return (alpha | bmp_swap_from(p, i, pixels, opaque)) & 0xFF000000u;
}

void bmp_choose_kernels(unsigned features, kernel_table *t)
{
    t->bmp_widen_rows = features & CPU_SSSE3 ? bmp_widen_rows_ssse3 : bmp_widen_rows_plain;
    t->bmp_swap_rows = features & CPU_SSE2 ? bmp_swap_rows_sse2 : bmp_swap_rows_plain;
}

// The layout the decoder's reading of the file amounts to, or -1 for a
// file the fast path leaves to the decoder.
static int bmp_fast_layout(const bmp_header *h)
{
    if (h->header_size == 12)
        return -1;
    if (h->bpp == 24)
        return h->compression == 0 ? BMP_BGR : -1;
    if (h->bpp != 32 || (h->compression != 0 && h->compression != 3))
        return -1;
    const uint32_t *m = h->masks;
    if (m[0] != 0x00FF0000u || m[1] != 0x0000FF00u || m[2] != 0x000000FFu)
        return -1;
    // With the alpha mask too the decoder copies the bytes; without it, it
    // goes through the masks and makes every pixel opaque.
    if (m[3] == 0xFF000000u)
        return BMP_BGRA;
    return m[3] == 0 ? BMP_BGRX : -1;
}

// Bytes of file rows read in one call.
static const size_t bmp_batch_bytes = (size_t)256 << 10;
static const int bmp_batch_max_rows = 512;  // two pieces a row within IOV_MAX

int bmp_read(const input_file *in, raster *out)
{
    // The header is in the bytes held; the rows come from the open file.
    if (!in->fp)
        return 0;
    const int fd = fileno(in->fp);
    const uint64_t size = in->size;
    const size_t head_n = in->held;
    bmp_header h;
    if (!bmp_parse_header(in->bytes, head_n, &h))
        return 0;
    const int layout = bmp_fast_layout(&h);
    const size_t header_end = bmp_header_end(&h, head_n);
    if (layout < 0 || header_end > head_n || (size_t)h.offset != header_end)
        return 0;
    const uint32_t w = h.width, rows = bmp_rows(&h);
    const uint32_t max_side = 1u << 24;
    if (w < 1 || rows < 1 || w > max_side || rows > max_side ||
        (uint64_t)w * rows * 4 > INT_MAX)
        return 0;
    const size_t pixel_bytes = layout == BMP_BGR ? (size_t)w * 3 : (size_t)w * 4;
    const size_t stride = (pixel_bytes + 3) & ~(size_t)3;
    if (size < (uint64_t)h.offset + (uint64_t)stride * rows)
        return 0;
    unsigned char *px = (unsigned char *)heap_block((size_t)w * rows * 4);
    if (!px)
        return 0;
    const int top_down = (int32_t)h.height < 0;
    const size_t row_bytes = (size_t)w * 4, pad = stride - pixel_bytes;
    const kernel_table &k = kernels();
    int batch = (int)(bmp_batch_bytes / stride);
    batch = batch < 1 ? 1 : batch > bmp_batch_max_rows ? bmp_batch_max_rows : batch;
    unsigned char padding[3];
    uint32_t alpha = 0;
    iovec iov[2 * bmp_batch_max_rows];
    for (uint32_t j = 0; j < rows; j += (uint32_t)batch) {
        const int n = rows - j < (uint32_t)batch ? (int)(rows - j) : batch;
        // File rows j .. j + n - 1; bottom-up files store the last row first.
        int pieces = 0;
        for (int r = 0; r < n; r++) {
            const uint32_t y = top_down ? j + r : rows - 1 - (j + r);
            iov[pieces].iov_base = px + (size_t)y * row_bytes + (row_bytes - pixel_bytes);
            iov[pieces++].iov_len = pixel_bytes;
            if (pad) {
                iov[pieces].iov_base = padding;
                iov[pieces++].iov_len = pad;
            }
        }
        const size_t want = stride * (size_t)n;
        const off_t at = (off_t)h.offset + (off_t)j * (off_t)stride;
        if (preadv(fd, iov, pieces, at) != (ssize_t)want) {
            free(px);
            return 0;
        }
        // The rows of the batch lie together in the block, upwards for a
        // bottom-up file.
        const uint32_t first = top_down ? j : rows - j - (uint32_t)n;
        unsigned char *p = px + (size_t)first * row_bytes;
        if (layout == BMP_BGR)
            k.bmp_widen_rows(p, (int)w, n);
        else
            alpha |= k.bmp_swap_rows(p, (size_t)w * n, layout == BMP_BGRX);
    }
    if (layout == BMP_BGRA && h.zero_alpha_opaque && alpha == 0) {
        const size_t total = (size_t)w * rows;
        for (size_t i = 0; i < total; i++)
            px[4 * i + 3] = 255;
    }
    out->width = (int)w;
    out->height = (int)rows;
    out->pixels = px;
    return 1;
}

}  // namespace quilm
