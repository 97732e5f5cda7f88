// One baseline scan of all of a JPEG's components, entropy-coded from
// coefficient planes with Huffman tables made for these very
// coefficients.  The blocks are taken from their planes through a walk:
// where each block of the scan lies in its source plane, and how its 64
// coefficients are reordered and which change sign on the way.  That is
// what a turn or a mirror in the DCT domain writes; a walk that takes
// every block as it is writes the picture again with smaller tables.
#ifndef QUILM_JPEG_SCAN_H
#define QUILM_JPEG_SCAN_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace quilm {

// How a block's coefficients are taken from its source block: coefficient
// k of the written block, in zigzag order, is coefficient from[k] of the
// source block (natural order), negated where sign[k] is -1 (0 where it
// is not).  `shuffle` says the same for byte shuffles: lane l of group j
// (zigzag positions 16 j to 16 j + 15) is byte shuffle[j][i][l] of the
// source's natural positions 16 i to 16 i + 15, or none where that is
// 0x80.
struct jpeg_block_order {
    unsigned char from[64];
    int16_t sign[64];
    alignas(16) unsigned char shuffle[4][4][16];
};

// The order for a block that changes by reordering alone: its
// coefficient at row r, column c (natural order) goes to row c, column r
// where `transpose` is set, and then changes sign where r is odd and
// `odd_rows` is set, or where c is odd and `odd_columns` is set (r and c
// counted in the written block).
void jpeg_block_order_make(jpeg_block_order *o, int transpose, int odd_rows, int odd_columns);

// Bit k set where coefficient from[k] of the block is not 0: the
// nonzero coefficients of the written block, zigzag order; and *outside
// made nonzero where the DC lies outside -1024..1023 or an AC outside
// -1023..1023 (left as it is otherwise).  The variants give the plain
// one's results.
uint64_t jpeg_nonzero_plain(const int16_t *block, const jpeg_block_order *o, unsigned *outside);
uint64_t jpeg_nonzero_ssse3(const int16_t *block, const jpeg_block_order *o, unsigned *outside);

// One component of the scan.  Block (bx, by) of the written component,
// counted in its own blocks, is the 64 coefficients at
//   base + 64 * (start + bx * col_step + by * row_step).
struct jpeg_scan_component {
    int id;                 // as the frame header names it
    int h, v;               // its sampling factors in the written frame
    int table;              // the Huffman tables it is coded with, 0 or 1
    const int16_t *base;
    ptrdiff_t start, col_step, row_step;
};

struct jpeg_scan_walk {
    int ncomp;                   // 1 to 3
    // MCUs across and down.  With one component an MCU is one block, and
    // h and v are taken as 1.
    int mcus_w, mcus_h;
    int restart_interval;        // MCUs between restart markers, 0 for none
    jpeg_scan_component comp[3];
    const jpeg_block_order *order;
};

// The state between counting and writing: the scan's symbols in the
// order they are coded, each as its symbol number (table * 512, plus 256
// for AC, plus the symbol) << 16 | its value bits; where each restart
// interval but the last ends; and the tables made from the counts.
struct jpeg_scan {
    uint32_t *symbols;           // one heap block
    size_t nsymbols, capacity;
    size_t *interval_ends;       // one heap block, a symbol count each
    size_t nintervals;
    int tables;                  // Huffman tables in use, 1 or 2
    unsigned char counts[4][16]; // DC 0, AC 0, DC 1, AC 1: codes of each length
    unsigned char values[4][256];
    int nvalues[4];
    uint64_t bits;               // the coded length of the scan, markers aside
};

// The first pass over the blocks: finds the symbols the scan will hold,
// counts them and makes its tables.  Returns 1, or 0 (nothing left
// allocated) when memory runs out or a coefficient lies outside what
// 8-bit samples give (a DC value outside -1024..1023, an AC value beyond
// +-1023), which keeps every value codable in a baseline scan in any
// order of the blocks.  `symbols_hint` is about how many symbols to
// expect (the buffer grows past it if need be).
int jpeg_scan_count(const jpeg_scan_walk *w, size_t symbols_hint, jpeg_scan *s);

// The tables of the scan made from the counts of its symbols, DC 0, AC 0,
// DC 1, AC 1 by symbol (s->tables, counts, values, nvalues), and its
// coded length (s->bits).
void jpeg_scan_tables(const jpeg_scan_walk *w, const uint64_t freq[4][256], jpeg_scan *s);

// Code lengths for symbols 0..255 with these counts (JPEG's own procedure
// with its reserved code, no code longer than 16 bits): the number of
// codes of each length 1..16 in counts, the symbols that occur, shortest
// code first, in values.  Returns how many symbols occur.
int jpeg_huffman_table(const uint64_t freq[256], unsigned char counts[16], unsigned char values[256]);

// Bytes that the scan's DHT segment, SOS segment and entropy-coded data
// (restart markers, 0xFF stuffing and 16 bytes of slack included) take at
// most.
size_t jpeg_scan_bound(const jpeg_scan *s);

// Writes the DHT segment of the tables, the SOS segment and the
// entropy-coded data at out; returns the end of what it wrote.
unsigned char *jpeg_scan_write(const jpeg_scan_walk *w, const jpeg_scan *s, unsigned char *out);

void jpeg_scan_release(jpeg_scan *s);

// The pieces of the scan writer that a writer of the same scan from
// blocks held otherwise (jpeg_recode.cpp) shares.

// Values -2048..2047 as the symbols hold them, at [v + 2048]: category <<
// 16 | value bits (negative values are coded as v - 1 in their category's
// bits); and the same for -v at [v + 6144], for the coefficients that
// change sign.
struct jpeg_values {
    uint32_t at[8192];
};
void jpeg_values_make(jpeg_values *t);

// The bit writer: the top n bits of acc are pending output, n <= 7 after
// each flush.  A flush stores eight bytes and moves on by the complete
// ones, unless one of them is 0xFF: then they go one by one, each 0xFF
// followed by a 0.  Bits past the pending ones are 0, so no byte that is
// not complete can be 0xFF.
struct jpeg_scan_bits {
    uint64_t acc;
    unsigned n;
    unsigned char *p;
};

inline __attribute__((always_inline)) void jpeg_scan_put(jpeg_scan_bits &b, uint64_t code, unsigned len)
{
    b.n += len;
    b.acc |= code << (64 - b.n);
}

inline __attribute__((always_inline)) void jpeg_scan_flush(jpeg_scan_bits &b)
{
    const uint64_t t = ~b.acc;
    if (__builtin_expect(((t - 0x0101010101010101ull) & ~t & 0x8080808080808080ull) == 0, 1)) {
        const uint64_t be = __builtin_bswap64(b.acc);
        memcpy(b.p, &be, 8);
        b.p += b.n >> 3;
        b.acc <<= b.n & 56;
    } else {
        for (unsigned i = 0; i < b.n >> 3; i++) {
            const unsigned char byte = (unsigned char)(b.acc >> 56);
            *b.p++ = byte;
            if (byte == 0xFF)
                *b.p++ = 0;
            b.acc <<= 8;
        }
    }
    b.n &= 7;
}

// The end of a restart interval, or of the scan: the last byte filled with
// 1 bits and flushed.
void jpeg_bits_pad(jpeg_scan_bits &bits);

// The end of restart interval i (0 for the first): the last byte padded as
// above, then its restart marker.
void jpeg_bits_restart(jpeg_scan_bits &bits, size_t i);

// Writes the DHT segment of the tables and the SOS segment at out, and
// each symbol number's code in `codes`; returns the end of what it wrote.
unsigned char *jpeg_scan_write_head(const jpeg_scan_walk *w, const jpeg_scan *s, unsigned char *out,
                                    uint32_t codes[1024]);

}  // namespace quilm

#endif
