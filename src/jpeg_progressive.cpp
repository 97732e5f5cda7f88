// The blocks of a progressive JPEG's scans, as stb_image decodes them:
// the first bits of the DC values and their refinements, bands of AC
// coefficients and their refinements, each kind of scan in a loop of its
// own.
#include "jpeg_bits.h"
#include "jpeg_idct.h"
#include "kernels.h"

namespace quilm {

namespace {

inline int decode_dc_first(jpeg_bits &b, int16_t *blk, const jpeg_huffman *dc, int *pred,
                                  int al)
{
    clear_block(blk);
    need(b, 32);
    if (!dc_add(pred, decode_dc(b, dc)))
        return 0;
    blk[0] = (int16_t)(*pred * (1 << al));
    return 1;
}

inline void decode_dc_refine(jpeg_bits &b, int16_t *blk, int al)
{
    if (get_bit(b))
        blk[0] = (int16_t)(blk[0] + (1 << al));
}

__attribute__((always_inline)) inline int decode_ac_first(jpeg_bits &b, int16_t *blk,
                                                                 const jpeg_huffman *ac, int ss,
                                                                 int se, int al, int *eob_run)
{
    if (*eob_run) {
        --*eob_run;
        return 1;
    }
    int k = ss;
    do {
        need(b, 32);
        int v;
        const int rs = decode_ac(b, ac, &v);
        if (rs < 0)
            return 0;
        const int s = rs & 15, r = rs >> 4;
        if (!s) {
            if (r < 15) {
                *eob_run = (1 << r) - 1 + (r ? (int)get_bits(b, r) : 0);
                break;
            }
            k += 16;
            if (k > se + 1)
                return 0;
            continue;
        }
        k += r;
        if (k > se)
            return 0;
        blk[jpeg_natural_places.at[k++]] = (int16_t)(v * (1 << al));
    } while (k <= se);
    return 1;
}

// Correction bits, one per coefficient marked in m (zigzag order), each
// adding the scan's bit to a coefficient's magnitude where it lacks it.
inline void correct(jpeg_bits &b, int16_t *blk, uint64_t m, int bit)
{
    while (m) {
        need(b, 32);
        for (int i = 0; i < 32 && m; i++, m &= m - 1) {
            int16_t *p = &blk[jpeg_natural_places.at[__builtin_ctzll(m)]];
            const int v = *p;
            if ((b.buf >> 63) && (v & bit) == 0)
                *p = (int16_t)(v > 0 ? v + bit : v - bit);
            skip(b, 1);
        }
    }
}

// stb_image's refinement of a band of AC coefficients: per symbol, a
// number of coefficients still zero to pass (correcting those that are
// not along the way) and a new one of the scan's bit, or the end of the
// band.  The coefficients not zero at the block's start are found once.
__attribute__((always_inline)) inline int decode_ac_refine(jpeg_bits &b, int16_t *blk,
                                                                  const jpeg_huffman *ac, int ss,
                                                                  int se, int al, int *eob_run,
                                                                  jpeg_nonzero_fn *nonzero)
{
    const int bit = 1 << al;
    const uint64_t band = (~0ull << ss) & (~0ull >> (63 - se));
    const uint64_t nz = nonzero(blk) & band;
    if (*eob_run) {
        --*eob_run;
        correct(b, blk, nz, bit);
        return 1;
    }
    int k = ss;
    do {
        // A new coefficient's sign comes as its one extra bit.
        need(b, 32);
        int v;
        const int rs = decode_ac(b, ac, &v);
        if (rs < 0)
            return 0;
        int s = rs & 15, r = rs >> 4;
        if (!s) {
            if (r < 15) {
                *eob_run = (1 << r) - 1 + (r ? (int)get_bits(b, r) : 0);
                r = 64;  // the rest of the band: correction bits only
            }
        } else {
            if (s != 1)
                return 0;
            s = v > 0 ? bit : -bit;
        }
        const uint64_t ahead = band & (~0ull << k);
        uint64_t zeros = ahead & ~nz;
        for (int i = 0; i < r && zeros; i++)
            zeros &= zeros - 1;
        if (r == 64 || !zeros) {
            correct(b, blk, nz & ahead, bit);  // no place for a new one in the band
            break;
        }
        const int at = __builtin_ctzll(zeros);
        correct(b, blk, nz & ahead & ((1ull << at) - 1), bit);
        blk[jpeg_natural_places.at[at]] = (int16_t)s;
        k = at + 1;
    } while (k <= se);
    return 1;
}

enum scan_kind { SCAN_DC_FIRST, SCAN_DC_REFINE, SCAN_AC_FIRST, SCAN_AC_REFINE };

template <scan_kind kind>
int decode_scan_of(jpeg_stream *s, int16_t *const planes[3])
{
    jpeg_nonzero_fn *const nonzero = kernels().jpeg_nonzero;
    return jpeg_scan_blocks(s, planes, [&](jpeg_bits &b, int *eob_run, jpeg_component *k, int16_t *blk) {
        switch (kind) {
        case SCAN_DC_FIRST:
            return decode_dc_first(b, blk, &s->dc[k->dc_table], &k->dc_pred, s->al);
        case SCAN_DC_REFINE:
            decode_dc_refine(b, blk, s->al);
            return 1;
        case SCAN_AC_FIRST:
            return decode_ac_first(b, blk, &s->ac[k->ac_table], s->ss, s->se, s->al, eob_run);
        default:
            return decode_ac_refine(b, blk, &s->ac[k->ac_table], s->ss, s->se, s->al, eob_run, nonzero);
        }
    });
}

}  // namespace

int jpeg_decode_progressive_scan(jpeg_stream *s, int16_t *const planes[3])
{
    if (s->ss == 0 && s->ah == 0) {
        for (int i = 0; i < s->scan_n; i++)
            s->comp[s->order[i]].dc_seen = 1;
        return decode_scan_of<SCAN_DC_FIRST>(s, planes);
    }
    if (s->ss == 0)
        return decode_scan_of<SCAN_DC_REFINE>(s, planes);
    return s->ah ? decode_scan_of<SCAN_AC_REFINE>(s, planes) : decode_scan_of<SCAN_AC_FIRST>(s, planes);
}

}  // namespace quilm
