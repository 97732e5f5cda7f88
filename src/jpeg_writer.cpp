// The JPEG encoder.  It gives the bytes stb_image_write 1.16 gives for
// stbi_write_jpg_to_func(..., 4, pixels, 92), and keeps every step of it:
//
//   colour   Y, Cb, Cr of each pixel in float, each sum in stb's order;
//            the last row and column repeated past the bottom and right
//   DCT      the float AAN DCT on the rows of each 8x8 block, then on its
//            columns, the operations of each 1-D pass in stb's order
//   quantise each coefficient times 1 / (Q * s_row * s_col), plus or
//            minus 0.5 by its sign, truncated
//   entropy  the standard Huffman tables, one interleaved scan Y Cb Cr
//            per block, bits MSB first, 0 after every 0xFF, the last byte
//            filled with 1 bits, then EOI
//
// Speed comes from putting blocks side by side in SIMD lanes: lane b of
// every vector belongs to block b of a group of horizontally adjacent
// blocks (4 with SSE2, 8 with AVX2).  Both DCT passes then run lane by
// lane with no transposes; only the pixels are transposed on their way in.
// The quantised coefficients are stored in zigzag order by choosing where
// each vector goes; as each is stored, its nonzero lanes set its zigzag
// bit in a pair of mask vectors, which hold a 64-bit mask of nonzero
// coefficients for each block.  The Huffman coder, out of line for the
// registers, walks those masks and writes through a 64-bit bit buffer,
// storing eight bytes at a time with no branch; the 0xFF bytes get their
// 0 after each group of blocks, in a copy that checks 16 bytes at a time.
#include "jpeg_writer.h"

#include <emmintrin.h>
#include <immintrin.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "jpeg_dct.h"
#include "jpeg_encoder.h"
#include "kernels.h"

namespace quilm {

// Zigzag position of each coefficient, by natural (row-major) index.
const unsigned char jpeg_zigzag[64] = {
    0,  1,  5,  6,  14, 15, 27, 28, 2,  4,  7,  13, 16, 26, 29, 42,
    3,  8,  12, 17, 25, 30, 41, 43, 9,  11, 18, 24, 31, 40, 44, 53,
    10, 19, 23, 32, 39, 45, 52, 54, 20, 22, 33, 38, 46, 51, 55, 60,
    21, 34, 37, 47, 50, 56, 59, 61, 35, 36, 48, 49, 57, 58, 62, 63};

// Base quantisation tables, natural order.
const int jpeg_base_qt[2][64] = {
    {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
     14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
     18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
     49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99},
    {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
     24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
     99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
     99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99}};

// Quality 92 scales the base tables by 200 - 2 * 92 percent.
const int jpeg_quality_scale = 16;

// Huffman tables as the file states them: the number of codes of each
// length 1..16, then the symbols in code order.  Luminance DC, luminance
// AC, chrominance DC, chrominance AC.
const unsigned char jpeg_dc_lum_counts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const unsigned char jpeg_dc_chr_counts[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
const unsigned char jpeg_dc_values[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const unsigned char jpeg_ac_lum_counts[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const unsigned char jpeg_ac_lum_values[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
const unsigned char jpeg_ac_chr_counts[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
const unsigned char jpeg_ac_chr_values[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// The codes follow from the counts as in every JPEG file: each length's
// codes count up from the last one's, shifted left by a bit.  A symbol
// without a code has length 0 and writes its value bits alone, as stb's
// table of it would.
void jpeg_huffman_codes(const unsigned char counts[16], const unsigned char *values, uint32_t *codes,
                        int n)
{
    for (int i = 0; i < n; i++)
        codes[i] = (uint32_t)(i & 15);
    uint32_t code = 0;
    int k = 0;
    for (uint32_t len = 1; len <= 16; len++) {
        for (int i = 0; i < counts[len - 1]; i++, k++) {
            uint32_t cat = values[k] & 15;
            codes[values[k]] = (code++ << cat) << 5 | (len + cat);
        }
        code <<= 1;
    }
}

static void jpeg_make_tables(jpeg_writer_tables *t)
{
    for (int c = 0; c < 2; c++) {
        for (int i = 0; i < 64; i++) {
            int q = (jpeg_base_qt[c][i] * jpeg_quality_scale + 50) / 100;
            t->qt[c][jpeg_zigzag[i]] = (unsigned char)(q < 1 ? 1 : q > 255 ? 255 : q);
        }
        // The same expression as stb's, for the same rounding.
        for (int row = 0, k = 0; row < 8; row++)
            for (int col = 0; col < 8; col++, k++)
                t->scale[c][k] = 1 / (t->qt[c][jpeg_zigzag[k]] * jpeg_aasf[row] * jpeg_aasf[col]);
    }
    for (int v = -2048; v < 2048; v++) {
        int sign = v >> 31;
        unsigned cat = jpeg_writer_category((unsigned)((v ^ sign) - sign));
        t->value_bits[v + 2048] = ((unsigned)(v + sign) & ((1u << cat) - 1)) | cat << 16;
    }
    jpeg_huffman_codes(jpeg_dc_lum_counts, jpeg_dc_values, t->dc[0], 16);
    jpeg_huffman_codes(jpeg_dc_chr_counts, jpeg_dc_values, t->dc[1], 16);
    jpeg_huffman_codes(jpeg_ac_lum_counts, jpeg_ac_lum_values, t->ac[0], 256);
    jpeg_huffman_codes(jpeg_ac_chr_counts, jpeg_ac_chr_values, t->ac[1], 256);
}

static unsigned char *jpeg_put_bytes(unsigned char *p, const void *data, size_t n)
{
    memcpy(p, data, n);
    return p + n;
}

// Everything before the entropy-coded data: SOI, JFIF APP0, both DQT
// tables, SOF0, the four DHT tables and SOS, as stb writes them.
static unsigned char *jpeg_put_headers(unsigned char *p, const jpeg_writer_tables *t, int width, int height)
{
    static const unsigned char head0[] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I',
                                          'F',  0,    1,    1,    0, 0,    1,   0,   1,
                                          0,    0,    0xFF, 0xDB, 0, 0x84, 0};
    static const unsigned char head2[] = {0xFF, 0xDA, 0,    0xC, 3, 1, 0,
                                          2,    0x11, 3, 0x11, 0, 0x3F, 0};
    const unsigned char head1[] = {0xFF, 0xC0, 0, 0x11, 8,
                                   (unsigned char)(height >> 8), (unsigned char)height,
                                   (unsigned char)(width >> 8), (unsigned char)width,
                                   3, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1,
                                   0xFF, 0xC4, 0x01, 0xA2, 0};
    p = jpeg_put_bytes(p, head0, sizeof head0);
    p = jpeg_put_bytes(p, t->qt[0], 64);
    *p++ = 1;
    p = jpeg_put_bytes(p, t->qt[1], 64);
    p = jpeg_put_bytes(p, head1, sizeof head1);
    p = jpeg_put_bytes(p, jpeg_dc_lum_counts, 16);
    p = jpeg_put_bytes(p, jpeg_dc_values, 12);
    *p++ = 0x10;
    p = jpeg_put_bytes(p, jpeg_ac_lum_counts, 16);
    p = jpeg_put_bytes(p, jpeg_ac_lum_values, 162);
    *p++ = 1;
    p = jpeg_put_bytes(p, jpeg_dc_chr_counts, 16);
    p = jpeg_put_bytes(p, jpeg_dc_values, 12);
    *p++ = 0x11;
    p = jpeg_put_bytes(p, jpeg_ac_chr_counts, 16);
    p = jpeg_put_bytes(p, jpeg_ac_chr_values, 162);
    return jpeg_put_bytes(p, head2, sizeof head2);
}

// The last byte filled with 1 bits and flushed.
static void jpeg_bits_finish(jpeg_bit_writer &b)
{
    jpeg_bits_flush(b);
    if (b.n) {
        unsigned pad = 8 - b.n;
        jpeg_bits_put(b, (1u << pad) - 1, pad);
        jpeg_bits_flush(b);
    }
}

// Copies the bytes from..end to dst with a 0 after each 0xFF; returns the
// end of the copy.  Stores up to 16 bytes past it.
unsigned char *jpeg_stuff(unsigned char *dst, const unsigned char *from, const unsigned char *end)
{
    const __m128i ff = _mm_set1_epi8(-1);
    while (end - from >= 16) {
        __m128i v = _mm_loadu_si128((const __m128i *)from);
        _mm_storeu_si128((__m128i *)dst, v);
        unsigned m = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, ff));
        if (__builtin_expect(m == 0, 1)) {
            from += 16;
            dst += 16;
            continue;
        }
        unsigned k = (unsigned)__builtin_ctz(m) + 1;
        from += k;
        dst += k;
        *dst++ = 0;
    }
    while (from < end) {
        unsigned char c = *from++;
        *dst++ = c;
        if (c == 0xFF)
            *dst++ = 0;
    }
    return dst;
}

void jpeg_flush(jpeg_encoder *e)
{
    e->out->write(e->out->context, e->buffer, (size_t)(e->end - e->buffer));
    e->end = e->buffer;
}

int jpeg_write(const row_source *src, const byte_sink *out)
{
    jpeg_encoder e;
    e.src = src;
    e.out = out;
    // One block for everything: the output buffer, the coded bytes of a
    // group, the tables and the group's coefficients, the last two aligned
    // for their vectors.
    const size_t tables_at = (jpeg_buffer_size + jpeg_coded_size + 63) & ~(size_t)63;
    const size_t group_at = (tables_at + sizeof(jpeg_writer_tables) + 63) & ~(size_t)63;
    unsigned char *block = (unsigned char *)malloc(group_at + sizeof(jpeg_writer_group) + 64);
    if (!block)
        return 0;
    unsigned char *aligned = block + (-(uintptr_t)block & 63);
    e.buffer = block;
    e.coded = block + jpeg_buffer_size;
    e.tables = (jpeg_writer_tables *)(aligned + tables_at);
    e.group = (jpeg_writer_group *)(aligned + group_at);
    jpeg_make_tables(e.tables);
    e.end = jpeg_put_headers(e.buffer, e.tables, src->width, src->height);
    e.bits.acc = 0;
    e.bits.n = 0;
    e.bits.p = e.coded;
    kernels().jpeg_write_scan(&e);
    jpeg_bits_finish(e.bits);
    e.end = jpeg_stuff(e.end, e.coded, e.bits.p);
    *e.end++ = 0xFF;
    *e.end++ = 0xD9;
    jpeg_flush(&e);
    free(block);
    return 1;
}

}  // namespace quilm

