// The decoding tables of the inflater: one lookup by the next bits of
// the stream gives a symbol's meaning and how many bits it takes.
#ifndef QUILM_INFLATE_TABLES_H
#define QUILM_INFLATE_TABLES_H

#include <stddef.h>
#include <stdint.h>

namespace quilm {

// A table entry: bits 0-4 the bits to take (code and extra bits; bit 5
// stays clear, so that the entry itself can be the count of a 64-bit
// shift), 8-11 the code's own bits (of a subtable pointer: the subtable's
// index bits), 12-15 what it is, 16-31 the value: a literal, a base length
// or distance, a subtable start.  An entry of none of the kinds is no
// code.
enum : uint32_t {
    E_LIT = 1u << 12,  // a literal; of the code length code, any symbol
    E_LEN = 1u << 13,  // a length; in the distance table, a distance
    E_SUB = 1u << 14,
    E_EOB = 1u << 15,
    E_BAD = 0,
};

const unsigned litlen_root = 10, dist_root = 8, codelen_root = 7;
// Main table, and at most one subtable of 2^(15 - root) entries per code.
const size_t litlen_entries = ((size_t)1 << litlen_root) + 288 * 32;
const size_t dist_entries = ((size_t)1 << dist_root) + 32 * 128;
const size_t codelen_entries = (size_t)1 << codelen_root;

// The first lookup of the fast loop, by 12 bits, in 16-bit entries (the
// table fits in 8 KB): a literal, or a whole match of length 3 to 10 (no
// extra bits) and its distance code, or neither (the litlen table then
// decides).  Bits 0-4 the bits to take (the distance's extra bits too),
// 6 and 7 the kind; then bits 8-15 the literal, or 8-10 the length less 3
// and 11-15 the distance symbol.  Most symbols of a photograph's rows are
// such matches, and this takes one of the two table lookups out of the
// chain from one symbol to the next.
enum : uint32_t { P_LIT = 1u << 6, P_PAIR = 1u << 7 };
const unsigned pair_bits = 12;
const size_t pair_entries = (size_t)1 << pair_bits;

enum { T_LITLEN, T_DIST, T_CODELEN };

// The decoding table of the canonical code with these lengths (n <= 320)
// in `size` entries, `root` bits for the first lookup; 0 where stb_image
// refuses the lengths: more codes of a length than the bits leave room
// for.  An incomplete code is taken; its missing codes decode as E_BAD.
int build_table(uint32_t *t, size_t size, unsigned root, const unsigned char *lens, unsigned n,
                int kind);

// The first-lookup table from the litlen and distance tables.
void build_pairs(uint16_t *pairs, const uint32_t *litlen, const uint32_t *dist);

// Distance symbol to base distance (bits 0-15) and extra bits (16-19).
extern const uint32_t pair_distance[32];

}  // namespace quilm

#endif
