/*
 * Turns an image and a layout into the bytes of a BMP file, appended in file order: file header,
 * info header, masks, palette, gap and pixel rows. The pixel offset and row stride are worked out
 * first because the headers store them, and the offset is checked against the bytes really written
 * before the rows follow. Input that a layout cannot express, such as a colour outside the
 * palette, throws std::logic_error.
 */
#include "bmp_files.h"

#include <stdexcept>

namespace fx {

unsigned widened5(unsigned v)
{
    // The top bits are repeated in the freed low ones so that 31 becomes 255: 200 gives 25, then
    // 200 | 6 = 206.
    v >>= 3;
    return v << 3 | v >> 2;
}

static uint32_t rgb_of(const unsigned char *p)
{
    return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
}

bytes bmp_file(const image &img, const bmp_layout &l, const std::vector<uint32_t> &palette)
{
    const bool os2 = l.header_size == 12;
    const bool masks_after = (l.header_size == 40 || l.header_size == 56) && l.compression == 3;
    const size_t entry = os2 ? 3 : 4;
    const size_t pixels_at = 14 + l.header_size + (masks_after ? 12 : 0) + palette.size() * entry + l.gap;
    // Rows are padded to whole 32-bit words: 3 pixels of 24 bits are 72 bits, so 3 words or 12
    // bytes.
    const size_t row_bits = (size_t)img.w * l.bpp, stride = (row_bits + 31) / 32 * 4;
    bytes b = {'B', 'M'};
    auto le16 = [&](unsigned v) { put16(b, false, v); };
    auto le32 = [&](uint32_t v) { put32(b, false, v); };
    le32((uint32_t)(pixels_at + stride * img.h));
    le32(0);
    le32((uint32_t)pixels_at);
    le32((uint32_t)l.header_size);
    const int h = l.top_down ? -img.h : img.h;
    if (os2) {
        le16((unsigned)img.w);
        le16((unsigned)h);
    } else {
        le32((uint32_t)img.w);
        le32((uint32_t)h);
    }
    le16(1);
    le16((unsigned)l.bpp);
    if (!os2) {
        le32((uint32_t)l.compression);
        le32((uint32_t)(stride * img.h));
        le32(2835);
        le32(2835);
        le32((uint32_t)palette.size());
        le32(0);
        if (l.header_size >= 56)
            for (uint32_t m : l.masks)
                le32(m);
        if (l.header_size >= 108) {
            le32(0x73524742);  // 'sRGB'
            b.resize(b.size() + 48, 0);
        }
        if (l.header_size == 124)
            b.resize(b.size() + 16, 0);
        if (masks_after)
            for (int k = 0; k < 3; k++)
                le32(l.masks[k]);
    }
    for (uint32_t c : palette) {
        b.push_back((unsigned char)c);
        b.push_back((unsigned char)(c >> 8));
        b.push_back((unsigned char)(c >> 16));
        if (!os2)
            b.push_back(0);
    }
    b.resize(b.size() + l.gap, 0xEE);
    // A header size other than the five supported ones ends up here, because the fields written
    // would not add up to it.
    if (b.size() != pixels_at)
        throw std::logic_error("bmp_file: header size");
    for (int r = 0; r < img.h; r++) {
        const int y = l.top_down ? r : img.h - 1 - r;
        // The zeros serve as padding and are also needed by the |= that packs palette indices.
        bytes row(stride, 0);
        for (int x = 0; x < img.w; x++) {
            const unsigned char *p = img.at(x, y);
            if (l.bpp <= 8) {
                size_t i = 0;
                while (i < palette.size() && palette[i] != rgb_of(p))
                    i++;
                if (i == palette.size())
                    throw std::logic_error("bmp_file: colour not in the palette");
                const size_t bit = (size_t)x * l.bpp;
                // The leftmost pixel takes the highest bits: at 4 bits, x = 0 is shifted by 4 and
                // x = 1 by 0.
                row[bit / 8] |= (unsigned char)(i << (8 - l.bpp - bit % 8));
            } else if (l.bpp == 16) {
                // Five bits each, red on top: pure red becomes 0x7C00.
                unsigned v = (p[0] >> 3) << 10 | (p[1] >> 3) << 5 | p[2] >> 3;
                row[2 * x] = (unsigned char)v;
                row[2 * x + 1] = (unsigned char)(v >> 8);
            } else {
                unsigned char *o = &row[(size_t)x * (l.bpp / 8)];
                o[0] = p[2];
                o[1] = p[1];
                o[2] = p[0];
                if (l.bpp == 32)
                    o[3] = p[3];
            }
        }
        b.insert(b.end(), row.begin(), row.end());
    }
    return b;
}

}  // namespace fx
