// The BMP header as stb_image 2.27 reads it.
#include "bmp_reader.h"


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

}  // namespace quilm
