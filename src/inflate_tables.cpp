// The inflater's decoding tables, built from a block's code lengths.
#include "inflate_tables.h"

#include "deflate_lengths.h"

namespace quilm {

namespace {

// The entry of symbol `sym` whose code has `len` bits (after the main
// table's bits, in a subtable).
uint32_t entry(int kind, unsigned sym, unsigned len)
{
    // Bits 8-11 keep the code's own length apart from the count in bits 0-4, which takes in the
    // extra bits too. Distance symbol 4 under a 3-bit code gives base 5, own length 3 and 4 bits
    // to take.
    const uint32_t code = len << 8;
    if (kind == T_CODELEN || (kind == T_LITLEN && sym < 256))
        return E_LIT | sym << 16 | code | len;
    if (kind == T_LITLEN && sym == 256)
        return E_EOB | code | len;
    if (kind == T_LITLEN) {
        sym -= 257;
        // Length symbols 286 and 287, like distance symbols 30 and 31 below, may have codes but no
        // base: their value stays 0, which build_pairs turns down.
        return sym < 29 ? E_LEN | (uint32_t)deflate_length_base[sym] << 16 | code |
                              (len + deflate_length_extra[sym])
                        : E_LEN | code | len;
    }
    return sym < 30 ? E_LEN | (pair_distance[sym] & 0xFFFF) << 16 | code | (len + (pair_distance[sym] >> 16))
                    : E_LEN | code | len;
}

unsigned reverse_bits(unsigned code, unsigned len)
{
    unsigned r = 0;
    for (unsigned i = 0; i < len; i++, code >>= 1)
        r = r << 1 | (code & 1);
    return r;
}

}  // namespace

int build_table(uint32_t *t, size_t size, unsigned root, const unsigned char *lens, unsigned n,
                int kind)
{
    unsigned count[16] = {0};
    for (unsigned i = 0; i < n; i++)
        count[lens[i]]++;
    count[0] = 0;
    // `left` counts the codes of the current length still free. Three codes of one bit give 2 - 3
    // = -1, refused before t is touched.
    long left = 1;
    for (unsigned len = 1; len < 16; len++) {
        left = 2 * left - count[len];
        if (left < 0)
            return 0;
    }
    unsigned next[16] = {0}, code = 0;
    for (unsigned len = 1; len < 16; len++) {
        // Lengths 1, 2, 2 give next[1] = 0 and next[2] = (0 + 1) << 1 = 2: the codes 0, 10 and 11.
        code = (code + count[len - 1]) << 1;
        next[len] = code;
    }
    uint16_t rev[320];
    unsigned char longest[1 << litlen_root] = {0};
    const unsigned root_mask = (1u << root) - 1;
    for (unsigned s = 0; s < n; s++) {
        const unsigned len = lens[s];
        if (!len)
            continue;
        // Reversed because a code's first bit is the lowest bit of the lookup index.
        rev[s] = (uint16_t)reverse_bits(next[len]++, len);
        if (len > root && longest[rev[s] & root_mask] < len)
            longest[rev[s] & root_mask] = (unsigned char)len;
    }
    for (unsigned i = 0; i <= root_mask; i++)
        t[i] = E_BAD;
    size_t pos = (size_t)1 << root;
    for (unsigned p = 0; p <= root_mask; p++) {
        if (!longest[p])
            continue;
        // The subtable is sized by the longest code under this prefix, so the pass above has to
        // finish before any long code is placed.
        const unsigned bits = longest[p] - root;
        if (pos + ((size_t)1 << bits) > size)
            return 0;
        t[p] = E_SUB | (uint32_t)pos << 16 | bits << 8 | root;
        for (size_t i = 0; i < ((size_t)1 << bits); i++)
            t[pos + i] = E_BAD;
        pos += (size_t)1 << bits;
    }
    for (unsigned s = 0; s < n; s++) {
        const unsigned len = lens[s];
        if (!len)
            continue;
        if (len <= root) {
            const uint32_t e = entry(kind, s, len);
            // The bits above a short code can be anything, so its entry repeats: reversed code 5
            // of 3 bits fills 5, 13, 21 and so on.
            for (unsigned i = rev[s]; i <= root_mask; i += 1u << len)
                t[i] = e;
        } else {
            const uint32_t sub = t[rev[s] & root_mask];
            // Only the bits after the first `root` are counted here; the pointer entry accounts
            // for those.
            const uint32_t e = entry(kind, s, len - root);
            const unsigned bits = sub >> 8 & 15;
            for (unsigned i = rev[s] >> root; i < (1u << bits); i += 1u << (len - root))
                t[(sub >> 16) + i] = e;
        }
    }
    return 1;
}

const uint32_t pair_distance[32] = {
    1, 2, 3, 4, 5 | 1 << 16, 7 | 1 << 16, 9 | 2 << 16, 13 | 2 << 16, 17 | 3 << 16, 25 | 3 << 16,
    33 | 4 << 16, 49 | 4 << 16, 65 | 5 << 16, 97 | 5 << 16, 129 | 6 << 16, 193 | 6 << 16,
    257 | 7 << 16, 385 | 7 << 16, 513 | 8 << 16, 769 | 8 << 16, 1025 | 9 << 16, 1537 | 9 << 16,
    2049 | 10 << 16, 3073 | 10 << 16, 4097 | 11 << 16, 6145 | 11 << 16, 8193 | 12 << 16,
    12289 | 12 << 16, 16385 | 13 << 16, 24577 | 13 << 16, 0, 0};

void build_pairs(uint16_t *pairs, const uint32_t *litlen, const uint32_t *dist)
{
    for (size_t i = 0; i < pair_entries; i++) {
        const uint32_t e = litlen[i & ((1u << litlen_root) - 1)];
        const unsigned code = e & 31;
        uint32_t p = 0;
        if (e & E_LIT) {
            p = P_LIT | (e >> 16 & 0xFF) << 8 | code;
        } else if ((e & E_LEN) && code == (e >> 8 & 15) && (e >> 16) >= 3 && (e >> 16) <= 10) {
            // Only pair_bits - code bits of i are left for the distance; the index bits above them
            // are zeros, not stream data. Hence the check below that both codes fit: 7 + 6 = 13
            // bits is turned down.
            const uint32_t d = dist[(i >> code) & ((1u << dist_root) - 1)];
            const unsigned dcode = d >> 8 & 15, extra = (d & 31) - dcode;
            unsigned sym = 0;
            // The entry holds no symbol, so it is found again by its base distance, which is
            // different for each of the 30.
            while (sym < 30 && (pair_distance[sym] & 0xFFFF) != (d >> 16))
                sym++;
            if ((d & E_LEN) && !(d & E_SUB) && sym < 30 && code + dcode <= pair_bits)
                p = P_PAIR | sym << 11 | ((e >> 16) - 3) << 8 | (code + dcode + extra);
        }
        pairs[i] = (uint16_t)p;
    }
}

}  // namespace quilm
