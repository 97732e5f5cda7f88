// PNG files built chunk by chunk from known samples, for the decoder's
// tests and the fuzz target's seeds: rows filtered with any of the five
// filters, zlib streams of stored blocks or of fixed Huffman codes put
// together symbol by symbol, CRCs right or wrong.
#ifndef QUILM_TEST_PNG_FILES_H
#define QUILM_TEST_PNG_FILES_H

#include <stdint.h>

#include <string>
#include <vector>

#include "fixtures.h"

namespace fx {

struct png_chunk {
    std::string type;  // four letters
    bytes data;
    bool good_crc = true;
};

// The signature, then each chunk with its length and CRC.
bytes png_assemble(const std::vector<png_chunk> &chunks);

struct png_header {
    uint32_t width = 1, height = 1;
    int depth = 8;      // 1, 2, 4, 8 or 16
    int color = 6;      // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
    int interlace = 0;  // 1: Adam7
};
png_chunk ihdr(const png_header &h);
int png_channels(int color);

// The rows of every pass (one pass without interlace) as the widths and
// heights of the passes that have pixels.
struct png_pass {
    uint32_t width, height;
};
std::vector<png_pass> png_passes(const png_header &h);
size_t png_row_bytes(const png_header &h, uint32_t width);

// Unfiltered rows of pseudo-random bytes from `seed` (palette indices
// below `palette_size` when that is not 0), each row filtered with
// filter(row number counted over all passes): the filtered image data.
bytes png_filtered_rows(const png_header &h, uint32_t seed, int (*filter)(int row),
                        unsigned palette_size = 0);
// The same rows filtered from given unfiltered bytes (rows of all passes
// one after another, without filter bytes).
bytes png_filter_rows(const png_header &h, const bytes &unfiltered, int (*filter)(int row));

// A zlib stream of stored blocks of at most `block` bytes; Adler-32 right,
// wrong, or left out.
enum adler_kind { ADLER_RIGHT, ADLER_WRONG, ADLER_NONE };
bytes zlib_stored(const bytes &data, size_t block = 65535, adler_kind adler = ADLER_RIGHT);

// A deflate stream written symbol by symbol with the fixed Huffman codes,
// inside a zlib header.
struct fixed_deflate {
    bytes out = {0x78, 0x01};
    uint64_t acc = 0;
    int n = 0;
    fixed_deflate();                       // starts a final block of fixed codes
    void bits(uint32_t v, int count);      // least significant first
    void symbol(unsigned litlen);          // 0..287
    void literal(unsigned char b) { symbol(b); }
    void match(unsigned length, unsigned dist);  // 3..258, 1..32768
    void distance_symbol(unsigned d);      // 0..31, without extra bits
    bytes finish(adler_kind adler, const bytes &data);  // end of block, padding
};

uint32_t png_crc(const unsigned char *p, size_t n);
uint32_t adler32(const bytes &data);

// Zlib streams from another encoder, Python's zlib, for codes and matches
// our own writer never makes: each input compressed as `how` says
// ("store", "fixed", "huffman", "rle", or a level "1".."9"), with a window
// of 2^wbits bytes; all in one run of the interpreter.
std::vector<bytes> python_deflate(const std::vector<bytes> &data, const std::vector<std::string> &how,
                                  int wbits = 15);

}  // namespace fx

#endif
