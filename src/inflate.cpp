// A zlib stream inflated as stb_image inflates a PNG's image data.
//
// Where stb_image and the format part ways, stb_image decides, since the
// output must be its output:
//   - the Adler-32 is never read, nor the window size in the header;
//   - codes may be incomplete, and a code that is not in them is an error;
//   - length symbols 286 and 287 stand for length 0, and distance symbols
//     30 and 31 for distance 0: a match of length 0 copies nothing (its
//     distance is still checked), and one of distance 0 would copy bytes
//     stb_image never wrote, so such a stream is refused;
//   - stb_image reads missing bytes as zeros, and decodes a Huffman code
//     only while it holds 16 bits or has bytes left.  This inflater never
//     reads past the end: it refuses a stream where a code starts with
//     fewer than 16 bits left or where any bit past the end would be
//     taken, which covers every case where the two could differ.
//
// The fast loop looks up the next 12 bits in a table that gives a literal
// or a whole short match with its distance code; anything else is looked
// up in the literal/length table, which gives a literal or a length with
// its extra bits in one entry.  Its 64-bit bit buffer is refilled whole,
// matches are copied eight bytes at a time, and it runs while at least 32
// input bytes are buffered and the output is before `end`.  The careful
// loop does one symbol at a time with every check, for the stream's last
// bytes and for output counted past `end`.
#include "inflate.h"

#include <stdlib.h>
#include <string.h>

#include "inflate_tables.h"

namespace quilm {

namespace {

enum { ST_START, ST_HEADER, ST_HUFFMAN, ST_DONE, ST_FAIL };
const int END_OF_BLOCK = 3;

inline uint64_t load64(const unsigned char *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

inline void store64(unsigned char *p, uint64_t v)
{
    memcpy(p, &v, 8);
}

inline uint64_t low_bits(uint64_t v, unsigned n)
{
    return v & (((uint64_t)1 << n) - 1);
}

}  // namespace

struct inflater {
    unsigned char *start, *out, *end;
    uint64_t counted;  // output past `end`, not stored
    inflate_reader read;
    void *context;
    unsigned char *buf;
    size_t cap;
    const unsigned char *in, *in_end;
    int input_done;
    // The bit buffer: `nbits` bits from the bottom; the bits above them
    // are zero or the same bits the bytes at `in` hold.
    uint64_t bits;
    unsigned nbits;
    int state, final, fixed_tables;
    uint32_t litlen[litlen_entries];
    uint32_t dist[dist_entries];
    uint16_t pairs[pair_entries];
};

namespace {

// More input behind what is left: 1, or 0 at the end of the stream.
int more_input(inflater *z)
{
    if (z->input_done)
        return 0;
    const size_t keep = (size_t)(z->in_end - z->in);
    memmove(z->buf, z->in, keep);
    const size_t got = z->read(z->context, z->buf + keep, z->cap - keep);
    z->in = z->buf;
    z->in_end = z->buf + keep + got;
    if (got == 0)
        z->input_done = 1;
    return got != 0;
}

// The bit buffer filled a byte at a time to at least 49 bits (never 64:
// the fast refill shifts by the count), as far as the input goes.
void pull(inflater *z)
{
    while (z->nbits <= 48) {
        if (z->in == z->in_end && !more_input(z))
            return;
        z->bits |= (uint64_t)*z->in++ << z->nbits;
        z->nbits += 8;
    }
}

// Whether n more bits are there to take.
int need(inflater *z, unsigned n)
{
    if (z->nbits < n)
        pull(z);
    return z->nbits >= n;
}

uint32_t take(inflater *z, unsigned n)
{
    const uint32_t v = (uint32_t)low_bits(z->bits, n);
    z->bits >>= n;
    z->nbits -= n;
    return v;
}

inline uint32_t lookup(const uint32_t *t, unsigned root, uint64_t &bits, unsigned &nbits)
{
    uint32_t e = t[bits & ((1u << root) - 1)];
    if (e & E_SUB) {
        bits >>= root;
        nbits -= root;
        e = t[(e >> 16) + low_bits(bits, e >> 8 & 15)];
    }
    return e;
}

// The value of an entry with its extra bits.
inline uint32_t value(uint32_t e, uint64_t bits)
{
    return (e >> 16) + (uint32_t)(low_bits(bits, e & 31) >> (e >> 8 & 15));
}

// dist >= 1 bytes back, len bytes, 8 at a time where the bytes are there:
// up to 7 bytes past the match are overwritten.
inline void copy_match(unsigned char *out, size_t dist, unsigned len)
{
    const unsigned char *src = out - dist;
    unsigned char *const stop = out + len;
    if (dist >= 8) {
        // Most matches are short: one word, and no load of a word just
        // stored at another offset, which would wait for the store.
        store64(out, load64(src));
        for (out += 8, src += 8; out < stop; out += 8, src += 8)
            store64(out, load64(src));
    } else if (dist == 1) {
        const uint64_t v = 0x0101010101010101ull * *src;
        while (out < stop) {
            store64(out, v);
            out += 8;
        }
    } else {
        while (out < stop)
            *out++ = *src++;
    }
}

uint64_t total_out(const inflater *z)
{
    return (uint64_t)(z->out - z->start) + z->counted;
}

// n bytes of output from p: stored before `end`, counted after it.
void emit(inflater *z, const unsigned char *p, size_t n)
{
    size_t k = z->out < z->end ? (size_t)(z->end - z->out) : 0;
    if (k > n)
        k = n;
    memcpy(z->out, p, k);
    z->out += k;
    z->counted += n - k;
}

int stored_block(inflater *z)
{
    take(z, z->nbits & 7);
    unsigned char h[4];
    for (int k = 0; k < 4; k++) {
        if (!need(z, 8))
            return 0;
        h[k] = (unsigned char)take(z, 8);
    }
    size_t left = (size_t)(h[0] | h[1] << 8);
    if ((h[2] | h[3] << 8) != (int)(left ^ 0xFFFF))
        return 0;
    while (left && z->nbits >= 8) {
        const unsigned char b = (unsigned char)take(z, 8);
        emit(z, &b, 1);
        left--;
    }
    if (left)
        z->bits = 0;  // empty, and the bytes are taken from `in` below
    while (left) {
        if (z->in == z->in_end && !more_input(z))
            return 0;
        size_t n = (size_t)(z->in_end - z->in);
        if (n > left)
            n = left;
        emit(z, z->in, n);
        z->in += n;
        left -= n;
    }
    return 1;
}


int fixed_tables(inflater *z)
{
    if (z->fixed_tables)
        return 1;
    unsigned char lens[288 + 32];
    memset(lens, 8, 144);
    memset(lens + 144, 9, 112);
    memset(lens + 256, 7, 24);
    memset(lens + 280, 8, 8);
    memset(lens + 288, 5, 32);
    z->fixed_tables = build_table(z->litlen, litlen_entries, litlen_root, lens, 288, T_LITLEN) &&
                      build_table(z->dist, dist_entries, dist_root, lens + 288, 32, T_DIST);
    if (z->fixed_tables)
        build_pairs(z->pairs, z->litlen, z->dist);
    return z->fixed_tables;
}

int dynamic_tables(inflater *z)
{
    static const unsigned char order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    z->fixed_tables = 0;
    if (!need(z, 14))
        return 0;
    const unsigned hlit = take(z, 5) + 257, hdist = take(z, 5) + 1, hclen = take(z, 4) + 4;
    unsigned char cl[19] = {0};
    for (unsigned i = 0; i < hclen; i++) {
        if (!need(z, 3))
            return 0;
        cl[order[i]] = (unsigned char)take(z, 3);
    }
    uint32_t clt[codelen_entries];
    if (!build_table(clt, codelen_entries, codelen_root, cl, 19, T_CODELEN))
        return 0;
    unsigned char lens[288 + 32];
    const unsigned total = hlit + hdist;
    unsigned n = 0;
    while (n < total) {
        if (!need(z, 16))
            return 0;
        const uint32_t e = clt[z->bits & (codelen_entries - 1)];
        if (!(e & E_LIT))
            return 0;
        take(z, e & 31);
        const unsigned c = e >> 16;
        if (c < 16) {
            lens[n++] = (unsigned char)c;
            continue;
        }
        unsigned rep;
        unsigned char fill = 0;
        if (c == 16) {
            if (!need(z, 2) || n == 0)
                return 0;
            rep = take(z, 2) + 3;
            fill = lens[n - 1];
        } else if (c == 17) {
            if (!need(z, 3))
                return 0;
            rep = take(z, 3) + 3;
        } else {
            if (!need(z, 7))
                return 0;
            rep = take(z, 7) + 11;
        }
        if (total - n < rep)
            return 0;
        memset(lens + n, fill, rep);
        n += rep;
    }
    if (!build_table(z->litlen, litlen_entries, litlen_root, lens, hlit, T_LITLEN) ||
        !build_table(z->dist, dist_entries, dist_root, lens + hlit, hdist, T_DIST))
        return 0;
    build_pairs(z->pairs, z->litlen, z->dist);
    return 1;
}

// One match of the careful loop.
int careful_match(inflater *z, unsigned len, uint32_t dist, uint64_t max_total)
{
    if (dist > total_out(z))
        return 0;
    if (dist == 0)
        return len == 0;
    if (z->out < z->end) {
        copy_match(z->out, dist, len);
        z->out += len;
    } else {
        z->counted += len;
    }
    return total_out(z) <= max_total;
}

// The symbols of a Huffman block up to its end (END_OF_BLOCK), or until
// the output reaches `stop` (INFLATE_MORE), or INFLATE_FAIL.
int huffman_block(inflater *z, const unsigned char *stop, uint64_t max_total)
{
    const uint32_t *const lt = z->litlen, *const dt = z->dist;
    const uint16_t *const pt = z->pairs;
    unsigned char *const start = z->start, *const end = z->end;
    for (;;) {
        // The fast loop, on local copies of the state.
        uint64_t bits = z->bits;
        unsigned nbits = z->nbits;
        const unsigned char *in = z->in, *in_end = z->in_end;
        unsigned char *out = z->out;
        int result = -1;
        unsigned char *const limit = stop < end ? (unsigned char *)stop : end;
        const unsigned char *in_limit = in_end - 32;
// In the fast loop only the low 6 bits of nbits count: an entry is taken
// by subtracting all of it, as its own bits 0-5 are the bits it takes.
#define QUILM_REFILL()                                   \
    do {                                                 \
        bits |= load64(in) << (nbits & 63);              \
        in += ((63 - nbits) & 63) >> 3;                  \
        nbits |= 56;                                     \
    } while (0)
#define QUILM_TAKE(e)        \
    do {                     \
        bits >>= (e) & 63;   \
        nbits -= (e);        \
    } while (0)
        while (out < limit) {
            if (in > in_limit) {
                z->in = in;
                while (z->in_end - z->in < 32 && more_input(z)) {
                }
                in = z->in;
                in_end = z->in_end;
                in_limit = in_end - 32;
                if (in > in_limit)
                    break;
            }
            // 56 bits or more from here.
            QUILM_REFILL();
            uint32_t e, p = pt[bits & (pair_entries - 1)];
            if (p & P_LIT) {
                // Up to three literals (10 bits at most each), or two and
                // a match (25 at most).
                *out++ = (unsigned char)(p >> 8);
                QUILM_TAKE(p);
                p = pt[bits & (pair_entries - 1)];
                if (p & P_LIT) {
                    *out++ = (unsigned char)(p >> 8);
                    QUILM_TAKE(p);
                    p = pt[bits & (pair_entries - 1)];
                    if (p & P_LIT) {
                        *out++ = (unsigned char)(p >> 8);
                        QUILM_TAKE(p);
                        continue;
                    }
                }
            }
            if (p & P_PAIR) {
                const unsigned len = (p >> 8 & 7) + 3;
                const uint32_t pd = pair_distance[p >> 11];
                const size_t dist = (pd & 0xFFFF) + (size_t)(low_bits(bits, p & 31) >> ((p & 31) - (pd >> 16)));
                QUILM_TAKE(p);
                if (dist > (size_t)(out - start))
                    goto bad;
                copy_match(out, dist, len);
                out += len;
                // Another such match where the bits are there (25 at most:
                // there are when no literal came first).
                p = pt[bits & (pair_entries - 1)];
                if ((p & P_PAIR) && (nbits & 63) >= 25) {
                    const unsigned len2 = (p >> 8 & 7) + 3;
                    const uint32_t pd2 = pair_distance[p >> 11];
                    const size_t dist2 = (pd2 & 0xFFFF) + (size_t)(low_bits(bits, p & 31) >> ((p & 31) - (pd2 >> 16)));
                    QUILM_TAKE(p);
                    if (dist2 > (size_t)(out - start))
                        goto bad;
                    copy_match(out, dist2, len2);
                    out += len2;
                } else if (p & P_LIT) {
                    // A literal after the match: 10 bits at most, and 11
                    // are there.
                    *out++ = (unsigned char)(p >> 8);
                    QUILM_TAKE(p);
                }
                continue;
            }
            // The litlen table, 56 bits or more again: a literal (15 bits
            // at most) and another, or a length (20) and a distance (28);
            // after a literal and a length, refilled for the distance.
            QUILM_REFILL();
            e = lookup(lt, litlen_root, bits, nbits);
            if (e & E_LIT) {
                *out++ = (unsigned char)(e >> 16);
                QUILM_TAKE(e);
                e = lookup(lt, litlen_root, bits, nbits);
                if (e & E_LIT) {
                    *out++ = (unsigned char)(e >> 16);
                    QUILM_TAKE(e);
                    continue;
                }
                if (!(e & E_LEN))
                    goto not_length;
                const unsigned len = value(e, bits);
                QUILM_TAKE(e);
                QUILM_REFILL();
                e = lookup(dt, dist_root, bits, nbits);
                if (!(e & E_LEN))
                    goto bad;
                const size_t dist = value(e, bits);
                QUILM_TAKE(e);
                if (dist - 1 >= (size_t)(out - start))
                    goto odd_match;
                copy_match(out, dist, len);
                out += len;
                continue;
            odd_match:
                if (dist > (size_t)(out - start) || len)
                    goto bad;
                continue;
            }
            if (e & E_LEN) {
                const unsigned len = value(e, bits);
                QUILM_TAKE(e);
                e = lookup(dt, dist_root, bits, nbits);
                if (!(e & E_LEN))
                    goto bad;
                const size_t dist = value(e, bits);
                QUILM_TAKE(e);
                if (dist - 1 >= (size_t)(out - start)) {
                    if (dist > (size_t)(out - start) || len)
                        goto bad;
                    continue;
                }
                copy_match(out, dist, len);
                out += len;
                continue;
            }
        not_length:
            if (e & E_EOB) {
                QUILM_TAKE(e);
                result = END_OF_BLOCK;
                break;
            }
        bad:
            result = INFLATE_FAIL;
            break;
        }
#undef QUILM_REFILL
#undef QUILM_TAKE
        z->bits = bits;
        z->nbits = nbits & 63;
        z->in = in;
        z->out = out;
        if (result >= 0)
            return result;
        // The careful loop, until the fast one can go on.
        for (;;) {
            if (z->out < end) {
                if (z->out >= stop)
                    return INFLATE_MORE;
                if (z->in_end - z->in >= 32 || (more_input(z) && z->in_end - z->in >= 32))
                    break;
            }
            // Filled as far as the input goes, so that a code and its
            // extra bits are short only at the end of the stream.
            pull(z);
            if (z->nbits < 16)
                return INFLATE_FAIL;
            uint32_t e = lookup(lt, litlen_root, z->bits, z->nbits);
            if ((e & 31) > z->nbits)
                return INFLATE_FAIL;
            if (e & E_LIT) {
                const unsigned char b = (unsigned char)(e >> 16);
                take(z, e & 31);
                emit(z, &b, 1);
                if (total_out(z) > max_total)
                    return INFLATE_FAIL;
            } else if (e & E_LEN) {
                const unsigned len = value(e, z->bits);
                take(z, e & 31);
                pull(z);
                if (z->nbits < 16)
                    return INFLATE_FAIL;
                const uint32_t d = lookup(dt, dist_root, z->bits, z->nbits);
                if (!(d & E_LEN) || (d & 31) > z->nbits)
                    return INFLATE_FAIL;
                const uint32_t dist = value(d, z->bits);
                take(z, d & 31);
                if (!careful_match(z, len, dist, max_total))
                    return INFLATE_FAIL;
            } else if (e & E_EOB) {
                take(z, e & 31);
                return END_OF_BLOCK;
            } else {
                return INFLATE_FAIL;
            }
        }
    }
}

// The zlib header as stb_image checks it: a byte must follow it.
int zlib_header(inflater *z)
{
    if (!need(z, 16))
        return 0;
    const unsigned cmf = take(z, 8), flg = take(z, 8);
    return need(z, 1) && (cmf * 256 + flg) % 31 == 0 && !(flg & 32) && (cmf & 15) == 8;
}

}  // namespace

inflater *inflate_open(unsigned char *start, unsigned char *end, inflate_reader read,
                       void *context, size_t piece)
{
    inflater *z = (inflater *)malloc(sizeof(inflater) + piece);
    if (!z)
        return nullptr;
    z->start = z->out = start;
    z->end = end;
    z->counted = 0;
    z->read = read;
    z->context = context;
    z->buf = (unsigned char *)(z + 1);
    z->cap = piece;
    z->in = z->in_end = z->buf;
    z->input_done = 0;
    z->bits = 0;
    z->nbits = 0;
    z->state = ST_START;
    z->final = 0;
    z->fixed_tables = 0;
    return z;
}

int inflate_run(inflater *z, const unsigned char *stop, uint64_t max_total)
{
    for (;;) {
        switch (z->state) {
        case ST_START:
            z->state = zlib_header(z) ? ST_HEADER : ST_FAIL;
            break;
        case ST_HEADER: {
            if (z->final) {
                z->state = ST_DONE;
                break;
            }
            if (!need(z, 3)) {
                z->state = ST_FAIL;
                break;
            }
            z->final = (int)take(z, 1);
            const unsigned type = take(z, 2);
            int ok = 0;
            if (type == 0)
                ok = stored_block(z) && total_out(z) <= max_total;
            else if (type == 1 || type == 2)
                ok = type == 1 ? fixed_tables(z) : dynamic_tables(z);
            z->state = !ok ? ST_FAIL : type == 0 ? ST_HEADER : ST_HUFFMAN;
            break;
        }
        case ST_HUFFMAN: {
            const int r = huffman_block(z, stop, max_total);
            if (r == INFLATE_MORE)
                return r;
            z->state = r == END_OF_BLOCK ? ST_HEADER : ST_FAIL;
            break;
        }
        case ST_DONE:
            return INFLATE_DONE;
        default:
            return INFLATE_FAIL;
        }
    }
}

unsigned char *inflate_out(const inflater *z)
{
    return z->out;
}

}  // namespace quilm
