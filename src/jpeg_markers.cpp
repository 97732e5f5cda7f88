// A JPEG file's segments: the frame and scan headers and the tables,
// read and checked as stb_image reads them, refusing whatever it would
// treat in an unusual way.
#include <limits.h>
#include <string.h>

#include "jpeg_entropy.h"
#include "jpeg_segments.h"

namespace quilm {

// The symbol of an AC lookup entry where the lookup bits hold all of it
// (code and extra bits): 1, with its zero run, value, bits and whether it
// ends the block; 0 otherwise.  A ZRL is the 16th of 16 zeros: a run of
// 15 and the value 0.
static int fast_ac(uint32_t e, int *run, int32_t *value, int *bits, int *eob)
{
    if (!e)
        return 0;
    const unsigned sym = e >> 8 & 255;
    *bits = (int)(e & 63);
    *eob = 0;
    if ((sym & 15) == 0) {
        *run = sym == 0xF0 ? 15 : 0;
        *value = 0;
        *eob = sym != 0xF0;
        return 1;
    }
    if (!(e & jpeg_lut_value))
        return 0;
    *run = (int)(sym >> 4);
    *value = (int32_t)e >> 16;
    return 1;
}

// Builds the table from its 16 code counts and its symbols.  Codes are
// assigned as stb_image assigns them, which refuses a length whose codes
// overflow it; a table may leave codes unused, which then fail to decode.
static int huffman_build(jpeg_huffman *h, const unsigned char *counts, const unsigned char *values,
                         int n, int dc)
{
    uint32_t code = 0;
    int k = 0;
    unsigned char size[256];
    uint16_t codes[256];
    for (int len = 1; len <= 16; len++) {
        h->delta[len] = k - (int32_t)code;
        const int c = counts[len - 1];
        for (int j = 0; j < c; j++) {
            size[k] = (unsigned char)len;
            codes[k++] = (uint16_t)code++;
        }
        if (c && code - 1 >= (1u << len))
            return 0;
        h->limit[len] = code;
        code <<= 1;
    }
    h->limit[17] = 0xFFFFFFFFu;
    memcpy(h->values, values, (size_t)n);
    memset(h->lut, 0, sizeof h->lut);
    const int lb = jpeg_lut_bits;
    for (int i = 0; i < n && size[i] <= lb; i++) {
        const uint32_t len = size[i], sym = values[i];
        // The extra bits after the code: a DC difference's, or an AC
        // coefficient's; a DC symbol over 15 is refused where it is met.
        const uint32_t extra = dc ? (sym <= 15 ? sym : 0) : sym & 15;
        const int first = codes[i] << (lb - len), count = 1 << (lb - len);
        for (int j = 0; j < count; j++) {
            uint32_t e = len << 16 | sym << 8 | (len + extra);
            // With the extra bits in the lookup too, their value; not for
            // the AC symbols without any (end of block, sixteen zeros).
            if (len + extra <= (uint32_t)lb && (dc ? sym <= 15 : extra != 0)) {
                const unsigned bits = (unsigned)j >> (lb - len - extra) & ((1u << extra) - 1);
                const int v = extra ? jpeg_extend(bits, (int)extra) : 0;
                e = (uint32_t)v << 16 | sym << 8 | jpeg_lut_value | (len + extra);
            }
            h->lut[first + j] = e;
        }
    }
    if (dc)
        return 1;
    // The fast entries: the AC symbols whose code and extra bits fit in
    // the lookup bits, each a coefficient (ZRL: the 16th of 16 zeros, of
    // value 0) or the end of the block (stb takes every run with no size
    // for one); then, where the bits left hold all of the next symbol,
    // that too.
    const unsigned mask = (1u << lb) - 1;
    for (unsigned i = 0; i <= mask; i++) {
        int run1, t1, eob1;
        int32_t v1;
        uint64_t e = jpeg_pair_slow;
        if (fast_ac(h->lut[i], &run1, &v1, &t1, &eob1)) {
            if (eob1) {
                e = 64 << 8 | (uint64_t)t1;
            } else {
                int run2 = 0, t2 = 0, eob2 = 0;
                int32_t v2 = 0;
                const uint64_t first = (uint64_t)(uint16_t)v1 << 32 | (uint64_t)run1 << 24;
                if (t1 < lb && fast_ac(h->lut[(i << t1) & mask], &run2, &v2, &t2, &eob2) &&
                    t2 <= lb - t1) {
                    if (eob2)  // a zero stored in the next place
                        e = first | (uint64_t)(run1 + 1) << 16 | (uint64_t)(run1 + 65) << 8 | (t1 + t2);
                    else
                        e = first | (uint64_t)(uint16_t)v2 << 48 | (uint64_t)(run1 + 1 + run2) << 16 |
                            (uint64_t)(run1 + run2 + 2) << 8 | (t1 + t2);
                } else {
                    e = first | (uint64_t)(uint16_t)v1 << 48 | (uint64_t)run1 << 16 |
                        (uint64_t)(run1 + 1) << 8 | t1;
                }
            }
        }
        h->pairs[i] = e;
    }
    return 1;
}

int jpeg_read_dqt(const unsigned char *b, size_t n, uint16_t tables[4][64], unsigned *defined)
{
    for (size_t q = 0; q < n;) {
        // Pq (0: 8-bit values, 1: 16-bit) and Tq, then 64 values in
        // zigzag order.
        const unsigned pq = b[q] >> 4, tq = b[q] & 15;
        const size_t size = pq ? 129 : 65;
        if (pq > 1 || tq > 3 || n - q < size)
            return 0;
        for (int i = 0; i < 64; i++)
            tables[tq][jpeg_natural_places.at[i]] = (uint16_t)(pq ? jpeg_be16(b + q + 1 + 2 * i) : b[q + 1 + i]);
        *defined |= 1u << tq;
        q += size;
    }
    return 1;
}

// The segments that may stand anywhere before the end of the picture:
// tables, restart interval, APPn and COM.  `p` is at the length field of
// the segment of marker m; returns where the next one starts, or 0.
static size_t read_segment(jpeg_stream *s, unsigned m, size_t p)
{
    const unsigned char *b = s->bytes;
    if (s->length - p < 2)
        return 0;
    const size_t len = jpeg_be16(b + p), end = p + len;
    if (len < 2 || end > s->length)
        return 0;
    size_t q = p + 2;
    switch (m) {
    case 0xDB:  // quantisation tables
        return jpeg_read_dqt(b + q, end - q, s->quant, &s->quant_defined) ? end : 0;
    case 0xC4:  // Huffman tables
        while (q < end) {
            const unsigned tc = b[q] >> 4, th = b[q] & 15;
            if (tc > 1 || th > 3 || end - q < 17)
                return 0;
            int n = 0;
            for (int i = 1; i <= 16; i++)
                n += b[q + i];
            if (n > 256 || end - q - 17 < (size_t)n)
                return 0;
            jpeg_huffman *h = tc ? &s->ac[th] : &s->dc[th];
            if (!huffman_build(h, b + q + 1, b + q + 17, n, tc == 0))
                return 0;
            (tc ? s->ac_defined : s->dc_defined) |= 1u << th;
            q += 17 + (size_t)n;
        }
        return end;
    case 0xDD:  // restart interval
        if (len != 4)
            return 0;
        s->restart_interval = (int)jpeg_be16(b + q);
        return end;
    case 0xE0:
        if (len - 2 >= 5 && memcmp(b + q, "JFIF", 5) == 0)
            s->jfif = 1;
        return end;
    case 0xEE:
        if (len - 2 >= 12 && memcmp(b + q, "Adobe", 6) == 0)
            s->adobe_transform = b[q + 11];
        return end;
    default:
        return (m >= 0xE1 && m <= 0xEF) || m == 0xFE ? end : 0;
    }
}

// The marker at p (after any 0xFF fill bytes) with p moved past it, or 0
// where no marker stands.
static unsigned next_marker(const jpeg_stream *s, size_t *p)
{
    size_t q = *p;
    if (q >= s->length || s->bytes[q] != 0xFF)
        return 0;
    while (q < s->length && s->bytes[q] == 0xFF)
        q++;
    if (q >= s->length)
        return 0;
    *p = q + 1;
    return s->bytes[q];
}

static int fits_int(uint64_t v)
{
    return v <= INT_MAX;
}

// The frame header, its length field at p.
static int read_frame_header(jpeg_stream *s, size_t p)
{
    const unsigned char *b = s->bytes;
    if (s->length - p < 8)
        return 0;
    const unsigned len = jpeg_be16(b + p), y = jpeg_be16(b + p + 3), x = jpeg_be16(b + p + 5);
    const unsigned c = b[p + 7];
    if (len < 11 || b[p + 2] != 8 || y == 0 || x == 0 || (c != 1 && c != 3) || len != 8 + 3 * c ||
        p + len > s->length)
        return 0;
    s->width = (int)x;
    s->height = (int)y;
    s->ncomp = (int)c;
    int h_max = 1, v_max = 1;
    for (unsigned i = 0; i < c; i++) {
        jpeg_component *k = &s->comp[i];
        const unsigned char *f = b + p + 8 + 3 * i;
        k->id = f[0];
        k->h = f[1] >> 4;
        k->v = f[1] & 15;
        k->tq = f[2];
        if (k->h < 1 || k->h > 4 || k->v < 1 || k->v > 4 || k->tq > 3)
            return 0;
        for (unsigned j = 0; j < i; j++)
            if (s->comp[j].id == k->id)
                return 0;  // stb would take the first of the two for both
        h_max = k->h > h_max ? k->h : h_max;
        v_max = k->v > v_max ? k->v : v_max;
    }
    s->rgb_ids = c == 3 && s->comp[0].id == 'R' && s->comp[1].id == 'G' && s->comp[2].id == 'B';
    // stb's own limits: the samples, every plane it allocates (padded to
    // whole MCUs, and its coefficients for a progressive picture) and the
    // pixels must each have an int size.
    if (!fits_int((uint64_t)x * y * c) || !fits_int((uint64_t)x * y * 4 + 1))
        return 0;
    const uint64_t mcus_w = (x + 8 * h_max - 1) / (8 * h_max), mcus_h = (y + 8 * v_max - 1) / (8 * v_max);
    for (unsigned i = 0; i < c; i++) {
        jpeg_component *k = &s->comp[i];
        if (h_max % k->h || v_max % k->v)
            return 0;
        const uint64_t plane = mcus_w * k->h * 8 * (mcus_h * k->v * 8);
        if (!fits_int(plane + 15) || (s->progressive && !fits_int(plane * 2 + 15)))
            return 0;
    }
    if (c == 1) {
        // Coded one block at a time.
        s->comp[0].h = s->comp[0].v = h_max = v_max = 1;
    }
    s->h_max = h_max;
    s->v_max = v_max;
    s->mcus_w = (int)((x + 8 * h_max - 1) / (8 * h_max));
    s->mcus_h = (int)((y + 8 * v_max - 1) / (8 * v_max));
    for (unsigned i = 0; i < c; i++) {
        jpeg_component *k = &s->comp[i];
        k->x = (int)((x * (unsigned)k->h + h_max - 1) / h_max);
        k->y = (int)((y * (unsigned)k->v + v_max - 1) / v_max);
        k->blocks_w = c == 1 ? (k->x + 7) / 8 : s->mcus_w * k->h;
        k->blocks_h = c == 1 ? (k->y + 7) / 8 : s->mcus_h * k->v;
        k->dc_pred = 0;
        k->dc_seen = 0;
    }
    s->pos = p + len;
    return 1;
}

int jpeg_read_frame(jpeg_stream *s, const unsigned char *bytes, size_t length)
{
    s->bytes = bytes;
    s->length = length;
    s->quant_defined = s->dc_defined = s->ac_defined = 0;
    memset(s->quant, 0, sizeof s->quant);
    s->restart_interval = 0;
    s->jfif = 0;
    s->adobe_transform = -1;
    s->scans = 0;
    if (length < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8)
        return 0;
    size_t p = 2;
    for (;;) {
        const unsigned m = next_marker(s, &p);
        if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
            s->frame_at = p - 2;
            s->progressive = m == 0xC2;
            return read_frame_header(s, p);
        }
        if (m == 0 || !(p = read_segment(s, m, p)))
            return 0;
    }
}

// The scan header, its length field at p.
static int read_scan_header(jpeg_stream *s, size_t p)
{
    const unsigned char *b = s->bytes;
    if (s->length - p < 3)
        return 0;
    const unsigned len = jpeg_be16(b + p), n = b[p + 2];
    if (n < 1 || n > (unsigned)s->ncomp || len != 6 + 2 * n || p + len > s->length)
        return 0;
    s->scan_n = (int)n;
    for (unsigned i = 0; i < n; i++) {
        const unsigned id = b[p + 3 + 2 * i], tables = b[p + 4 + 2 * i];
        int which = 0;
        while (which < s->ncomp && s->comp[which].id != (int)id)
            which++;
        if (which == s->ncomp)
            return 0;
        for (unsigned j = 0; j < i; j++)
            if (s->order[j] == which)
                return 0;
        s->order[i] = which;
        s->comp[which].dc_table = (int)(tables >> 4);
        s->comp[which].ac_table = (int)(tables & 15);
        if ((tables >> 4) > 3 || (tables & 15) > 3)
            return 0;
    }
    const unsigned char *a = b + p + 3 + 2 * n;
    s->ss = a[0];
    s->se = a[1];
    s->ah = a[2] >> 4;
    s->al = a[2] & 15;
    // Which tables the blocks will use, each of which must be defined.
    int uses_dc = 0, uses_ac = 0;
    if (s->progressive) {
        if (s->ss > 63 || s->se > 63 || s->ss > s->se || s->ah > 13 || s->al > 13)
            return 0;
        // A DC scan codes DC alone; an AC scan one component.
        if (s->ss == 0 ? s->se != 0 : n != 1)
            return 0;
        uses_dc = s->ss == 0 && s->ah == 0;
        uses_ac = s->ss != 0;
    } else {
        // The one scan, of every component, with their tables defined.
        if (s->scans > 0 || n != (unsigned)s->ncomp || s->ss != 0 || s->ah != 0 || s->al != 0)
            return 0;
        for (int i = 0; i < s->ncomp; i++)
            if (!(s->quant_defined >> s->comp[i].tq & 1))
                return 0;
        uses_dc = uses_ac = 1;
    }
    for (unsigned i = 0; i < n; i++) {
        const jpeg_component *k = &s->comp[s->order[i]];
        if ((uses_dc && !(s->dc_defined >> k->dc_table & 1)) ||
            (uses_ac && !(s->ac_defined >> k->ac_table & 1)))
            return 0;
    }
    s->pos = p + len;
    return 1;
}

int jpeg_read_to_scan(jpeg_stream *s)
{
    for (;;) {
        size_t p = s->pos;
        const unsigned m = next_marker(s, &p);
        if (m == 0xD9) {
            // A picture needs a scan; a progressive one each component's
            // table (those in force at the end) and a first DC scan.
            if (s->scans == 0)
                return JPEG_ERROR;
            for (int i = 0; s->progressive && i < s->ncomp; i++)
                if (!(s->quant_defined >> s->comp[i].tq & 1) || !s->comp[i].dc_seen)
                    return JPEG_ERROR;
            s->pos = p;
            return JPEG_END;
        }
        if (m == 0xDA) {
            if (!read_scan_header(s, p))
                return JPEG_ERROR;
            s->scans++;
            return JPEG_SCAN;
        }
        if (m == 0 || !(p = read_segment(s, m, p)))
            return JPEG_ERROR;
        s->pos = p;
    }
}

int jpeg_blocks_fit(const jpeg_stream *s)
{
    uint64_t blocks = 0;
    for (int i = 0; i < s->ncomp; i++)
        blocks += (uint64_t)((s->comp[i].x + 7) / 8) * (uint64_t)((s->comp[i].y + 7) / 8);
    return blocks <= (uint64_t)(s->length - s->pos) * 8;
}

int jpeg_is_rgb(const jpeg_stream *s)
{
    return s->ncomp == 3 && (s->rgb_ids || (s->adobe_transform == 0 && !s->jfif));
}

}  // namespace quilm
