// Our own PNG decoder, which stands in for stb_image's on the files it
// takes, with stb_image's exact pixels.
#ifndef QUILM_PNG_DECODER_H
#define QUILM_PNG_DECODER_H

#include <stdint.h>

#include "input.h"
#include "raster.h"

namespace quilm {

// The big-endian 32-bit number at p, as a PNG stores a chunk's length and
// its type.
inline uint32_t be32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// A chunk type, such as "IHDR", as be32 reads it.
constexpr uint32_t png_chunk_type(const char (&s)[5])
{
    return (uint32_t)(unsigned char)s[0] << 24 | (uint32_t)(unsigned char)s[1] << 16 |
           (uint32_t)(unsigned char)s[2] << 8 | (unsigned char)s[3];
}

// Whether a PNG whose header declares `filtered_bytes` of filtered rows
// (each row of each Adam7 pass its filter byte and its bytes) can hold
// them in `idat_bytes` of image data.  The most deflate can put out per
// bit is a match of length 258 coded in 2 bits, a 1-bit length code and a
// 1-bit distance code of no extra bits, so a byte of compressed data makes
// at most 8 / 2 * 258 = 1032 bytes; the first literal, block headers and
// code tables only lower that.  A floor of 2^20 bytes lets every small
// picture through.
inline int png_declared_within_data(uint64_t filtered_bytes, uint64_t idat_bytes)
{
    const uint64_t most_per_byte = 8 / 2 * 258;
    return idat_bytes >= ((uint64_t)1 << 40) ||
           filtered_bytes <= most_per_byte * idat_bytes + ((uint64_t)1 << 20);
}

// The filtered bytes of a picture `width` x `height` of `bits_per_pixel`
// (sample bits times samples a pixel), interlaced with Adam7 or not.
uint64_t png_filtered_bytes(uint32_t width, uint32_t height, unsigned bits_per_pixel,
                            int interlaced);

// Decodes the PNG to 8-bit RGBA exactly as stb_image does (4 channels
// asked).  Returns 1 with *out filled (pixels from heap_block, released
// with free); 0, with nothing allocated and no message, for any file it
// does not take or in which it meets an error, a truncation or anything
// unexpected: the caller then reads the whole file and gives it to
// stb_image.
int png_decode(const input_file *in, raster *out);

}  // namespace quilm

#endif
