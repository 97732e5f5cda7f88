// The JPEG encoder's parts that its two units share: the tables made per
// picture, the bit writer, a group of blocks, and the state of one
// encoding.  jpeg_writer.cpp makes the tables and headers and drives the
// encoding; jpeg_writer_kernels.cpp holds the kernels that turn pixels into coded
// blocks.
#ifndef QUILM_JPEG_ENCODER_H
#define QUILM_JPEG_ENCODER_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "pixel_rows.h"

namespace quilm {

// Zigzag position of each coefficient, by natural (row-major) index.
extern const unsigned char jpeg_zigzag[64];

// Most blocks side by side in one group (the AVX2 kernel's lanes).
const int jpeg_max_lanes = 8;

// The output is collected here and handed to the sink in pieces this big.
const size_t jpeg_buffer_size = 512 * 1024;
// A group's coded blocks at their largest: 8 x 3 blocks of 64 codes of
// 27 bits each, with some to spare.
const size_t jpeg_coded_size = 16 * 1024;
// Room kept free in the buffer before a group is coded: the same again
// with every byte stuffed.
const size_t jpeg_buffer_margin = 2 * jpeg_coded_size;

// Component tables: 0 for luminance, 1 for chrominance.
struct jpeg_writer_tables {
    unsigned char qt[2][64];   // quantisers as written, zigzag order
    float scale[2][64];        // what each coefficient is multiplied by, natural order
    // Huffman code and length of each symbol with room for as many value
    // bits as its category (its low 4 bits) says: (code << category) << 5 |
    // (length + category).  DC by category, AC by run << 4 | category.
    uint32_t dc[2][16];
    uint32_t ac[2][256];
    // The category and value bits of each value v, at [v + 2048]: value
    // bits | category << 16.  AC values stay within +-1025 (64 samples of
    // at most 128, a quarter of their sum, over a quantiser of at least 2),
    // DC differences within +-683 (twice 1024 over the DC quantisers, 3).
    uint32_t value_bits[4096];
};

// The Huffman codes of a table given by its counts of codes of each
// length 1..16 and its symbols, shortest code first, as `codes` holds
// them per symbol: (code << category) << 5 | (length + category), the
// category being the symbol's low 4 bits.  Symbols 0..n-1 are first given
// length 0 and their category (those without a code write their value
// bits alone); the others without a code are left as they are.
void jpeg_huffman_codes(const unsigned char counts[16], const unsigned char *values, uint32_t *codes,
                        int n);

// Number of bits of a magnitude 0..2047 (0 for 0).
inline __attribute__((always_inline)) unsigned jpeg_writer_category(unsigned mag)
{
    return 31 - (unsigned)__builtin_clz(2 * mag + 1);
}

// The bit writer.  The top n bits of acc are pending output, n < 8
// after each flush.  Codes are put in while n stays within 64 (the coder
// lets it reach 59); a flush stores all eight bytes of acc and moves the
// pointer by as many as are complete.  The bytes are the entropy-coded
// data before 0xFF bytes are stuffed; jpeg_stuff does that.
struct jpeg_bit_writer {
    uint64_t acc;
    unsigned n;
    unsigned char *p;
};

// Appends the low len bits of code (higher bits clear).
inline __attribute__((always_inline)) void jpeg_bits_put(jpeg_bit_writer &b, uint64_t code, unsigned len)
{
    b.n += len;
    b.acc |= code << (64 - b.n);
}

inline __attribute__((always_inline)) void jpeg_bits_flush(jpeg_bit_writer &b)
{
    uint64_t be = __builtin_bswap64(b.acc);
    memcpy(b.p, &be, 8);
    b.p += b.n >> 3;
    b.acc <<= b.n & 56;
    b.n &= 7;
}

// Quantised coefficients of a group of blocks, by component (Y, Cb, Cr):
// coefficient k (zigzag) of block i at coef[c][k * lanes + i], and bit k
// of nonzero[c][i] set when it is not 0.
struct jpeg_writer_group {
    alignas(32) float work[3][64 * jpeg_max_lanes];
    alignas(32) int32_t coef[3][64 * jpeg_max_lanes];
    uint64_t nonzero[3][jpeg_max_lanes];
};

// The state of one encoding.  A group's blocks are coded into `coded`,
// then copied to the end of `buffer` with their 0xFF bytes stuffed.
struct jpeg_encoder {
    const row_source *src;
    const byte_sink *out;
    jpeg_writer_tables *tables;
    jpeg_writer_group *group;
    unsigned char *buffer, *end, *coded;
    jpeg_bit_writer bits;
};

// Copies the bytes from..end to dst with a 0 after each 0xFF; returns the
// end of the copy.  Stores up to 16 bytes past it.
unsigned char *jpeg_stuff(unsigned char *dst, const unsigned char *from, const unsigned char *end);

// Hands the buffer to the sink.
void jpeg_flush(jpeg_encoder *e);

}  // namespace quilm

#endif
