// A JPEG of one baseline scan coded again with its blocks in another
// order, each block reordered and its signs changed on the way: what a
// turn or a mirror in the DCT domain writes, without planes of
// coefficients.  The scan is entropy-decoded once, each block straight
// into the zigzag order of the block it becomes, and kept as the AC
// symbols of that block in the new scan (they depend on the block
// alone), a byte for most, counted on the way, one record after another.
// The DC differences, which depend on the new order, are counted in a
// walk of their own; then the new scan is written in its order from the
// DC values and the records.  A 24-megapixel photo takes some 10 to 20
// MB so, where its planes of coefficients alone take 70 to 140.
#ifndef QUILM_JPEG_RECODE_H
#define QUILM_JPEG_RECODE_H

#include <stddef.h>
#include <stdint.h>

#include "jpeg_scan.h"

namespace quilm {

struct jpeg_stream;

// The blocks of every component, by index: a component's blocks are
// first[c] + the block's index in its plane (rows of blocks_w blocks, the
// planes of jpeg_coefs).
//
// A record holds a block's AC symbols in the order the block codes them:
// for a coefficient of value v after r zeros (r < 16), r << 4 | (v & 15)
// where v is -7..7, else r << 4 | 8 and v in the next two bytes (little
// end first); 0xF0 for each 16 zeros before one (a ZRL); then 0x00, an
// end of block, or 0x80 where the block's last coefficient needs none.
struct jpeg_recoded {
    size_t first[3];
    int16_t *dc;             // each block's DC (one heap block)
    uint32_t *at;            // where each block's record starts in `records` (one heap block)
    unsigned char *records;  // one heap block; at 0 the record of a block of its DC alone
    size_t used, room;       // bytes of `records`
    uint32_t ac_counts[2][256];  // the AC symbols of the new scan, per table
};

// Reads the scan whose header jpeg_read_to_scan has just read (one scan
// of every component of a baseline frame) into *r, each block changed as
// `order` says, then reads on to the end of the file, which must come
// with no other scan.  Returns 1; 0 (nothing left allocated) for data
// that is damaged, a coefficient out of the range 8-bit samples give (an
// AC value beyond +-1023), a second scan, or memory running out; -1 for
// records too large to index with 32 bits (planes are for those).
int jpeg_recode_read(jpeg_stream *s, const jpeg_block_order *order, jpeg_recoded *r);

// The tables of the scan `w` walks (its components' base unused: a
// block's index in its component's plane is start + bx * col_step + by *
// row_step, as for the planes): the DC differences in its order counted
// with the AC symbols, the Huffman tables made for them, and the coded
// length; s->symbols stays null.  Returns 1, or 0 for a DC value outside
// -1024..1023.
int jpeg_recode_tables(const jpeg_scan_walk *w, const jpeg_recoded *r, jpeg_scan *s);

// Writes the DHT and SOS segments and the scan at out, coded with the
// tables in s; returns the end of what it wrote.  The room it needs is
// jpeg_scan_bound(s); it uses some 40 KB of its own, released again
// (null when that runs out).
unsigned char *jpeg_recode_write(const jpeg_scan_walk *w, const jpeg_recoded *r, const jpeg_scan *s,
                                 unsigned char *out);

void jpeg_recoded_release(jpeg_recoded *r);

// The nonzero AC coefficients of a block (64 coefficients, any order):
// bit k set where coefficient k, k >= 1, is not 0; *outside made nonzero
// where one of them lies outside -1023..1023 (left as it is otherwise);
// and each coefficient negated where sign[k] is -1 (kept where it is 0).
// The variants give the plain one's results.
typedef uint64_t jpeg_ac_mask_fn(int16_t *block, const int16_t *sign, unsigned *outside);
jpeg_ac_mask_fn jpeg_ac_mask_plain, jpeg_ac_mask_sse2;

}  // namespace quilm

#endif
