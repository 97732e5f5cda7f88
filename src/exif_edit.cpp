// EXIF edits for a turned picture, on a copy of the APP1 segment.
//
// Layout (offsets from the APP1 marker's 0xFF):
//
//   0  FF E1           APP1 marker
//   2  L (2, BE)       segment length, counting itself and what follows
//   4  "Exif\0\0"      identifier
//  10  TIFF data       T = L - 8 bytes; every TIFF offset counts from here
//
// TIFF data: byte-order mark (2), magic 42 (2), IFD0 offset (4).  An IFD:
// entry count N (2), N entries of 12 bytes (tag 2, type 2, count 4, value
// or offset 4), next-IFD offset (4).  A value of up to four bytes sits in
// the entry itself, a longer one at the offset the entry holds.  IFD0
// links to the Exif IFD (tag 0x8769) and the GPS IFD (0x8825), the Exif
// IFD to the Interoperability IFD (0xA005); IFD0's next-IFD offset leads
// to IFD1, the thumbnail's, whose JPEGInterchangeFormat (0x0201) and
// JPEGInterchangeFormatLength (0x0202) place a JPEG file in the TIFF data.
//
// T is at most 65527, and every offset read is a 32-bit number, so sums
// of a few of them in size_t never overflow: every bound test below is
// additive, `at + n > t`.
#include "exif_edit.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "exif.h"
#include "jpeg_segments.h"

namespace quilm {

namespace {

enum : unsigned {
    TAG_IMAGE_WIDTH = 0x0100,
    TAG_IMAGE_LENGTH = 0x0101,
    TAG_ORIENTATION = 0x0112,
    TAG_THUMB_OFFSET = 0x0201,
    TAG_THUMB_LENGTH = 0x0202,
    TAG_EXIF_IFD = 0x8769,
    TAG_GPS_IFD = 0x8825,
    TAG_PIXEL_X = 0xA002,
    TAG_PIXEL_Y = 0xA003,
    TAG_INTEROP_IFD = 0xA005,
};

enum : unsigned { TYPE_SHORT = 3, TYPE_LONG = 4, TYPE_IFD = 13 };

// The longest segment: its length field is 16 bits.
const size_t max_segment_length = 65535;

void wr16(unsigned char *p, int big, unsigned v)
{
    p[big ? 0 : 1] = (unsigned char)(v >> 8);
    p[big ? 1 : 0] = (unsigned char)v;
}

void wr32(unsigned char *p, int big, uint32_t v)
{
    for (int k = 0; k < 4; k++)
        p[big ? k : 3 - k] = (unsigned char)(v >> (24 - 8 * k));
}

// Bytes per value of each TIFF type, 0 for a type this unit does not know.
size_t type_size(unsigned type)
{
    static const unsigned char sizes[14] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
    return type < 14 ? sizes[type] : 0;
}

// An IFD whose entry count and entries lie inside the TIFF data.
struct ifd {
    size_t at;       // TIFF offset of the entry count; 0 for none
    unsigned count;
    size_t next_at;  // TIFF offset of the next-IFD field, 0 when it is not inside the data
};

struct tiff {
    const unsigned char *t;
    size_t n;
    int big;
};

int ifd_at(const tiff &d, uint32_t at, ifd *out)
{
    *out = ifd{0, 0, 0};
    if (at < 8 || (size_t)at + 2 > d.n)
        return 0;
    const unsigned count = exif_rd16(d.t + at, d.big);
    const size_t end = (size_t)at + 2 + 12 * (size_t)count;
    if (end > d.n)
        return 0;
    *out = ifd{at, count, end + 4 <= d.n ? end : 0};
    return 1;
}

size_t entry_at(const ifd &f, unsigned k)
{
    return f.at + 2 + 12 * (size_t)k;
}

// TIFF offset of the first entry with `tag`, or 0.
size_t find_entry(const tiff &d, const ifd &f, unsigned tag)
{
    for (unsigned k = 0; f.at && k < f.count; k++)
        if (exif_rd16(d.t + entry_at(f, k), d.big) == tag)
            return entry_at(f, k);
    return 0;
}

// The single SHORT, LONG or IFD value of the entry at `e`: 1 with *v, else 0.
int entry_number(const tiff &d, size_t e, uint32_t *v)
{
    if (!e || exif_rd32(d.t + e + 4, d.big) != 1)
        return 0;
    const unsigned type = exif_rd16(d.t + e + 2, d.big);
    if (type == TYPE_SHORT)
        *v = exif_rd16(d.t + e + 8, d.big);
    else if (type == TYPE_LONG || type == TYPE_IFD)
        *v = exif_rd32(d.t + e + 8, d.big);
    else
        return 0;
    return 1;
}

// The IFD that the entry with `tag` in `f` points to, if it is readable.
ifd linked_ifd(const tiff &d, const ifd &f, unsigned tag)
{
    ifd out = {0, 0, 0};
    uint32_t at = 0;
    if (entry_number(d, find_entry(d, f, tag), &at))
        ifd_at(d, at, &out);
    return out;
}

// An extent that cannot be known: an entry of a type whose size is not.
const size_t unknown_end = SIZE_MAX;

// The end of an IFD and of every value it keeps outside its entries, or
// unknown_end.  *start becomes the lowest TIFF offset among them.
size_t ifd_extent(const tiff &d, const ifd &f, size_t *start)
{
    if (!f.at)
        return 0;
    size_t end = f.next_at ? f.next_at + 4 : entry_at(f, f.count);
    *start = f.at;
    for (unsigned k = 0; k < f.count; k++) {
        const unsigned char *e = d.t + entry_at(f, k);
        const size_t size = type_size(exif_rd16(e + 2, d.big));
        if (!size)
            return unknown_end;
        const uint64_t bytes = (uint64_t)size * exif_rd32(e + 4, d.big);
        if (bytes <= 4)
            continue;
        const uint64_t at = exif_rd32(e + 8, d.big);
        if (at + bytes > d.n)
            continue;  // points outside: not data of this block
        if (at < *start)
            *start = (size_t)at;
        if (at + bytes > end)
            end = (size_t)(at + bytes);
    }
    return end;
}

// Whether the directory of `f` meets the bytes [from, to).
bool overlaps(const ifd &f, size_t from, size_t to)
{
    if (!f.at)
        return false;
    const size_t end = f.next_at ? f.next_at + 4 : entry_at(f, f.count);
    return from < end && f.at < to;
}

// What was found in the segment, before anything is changed.
struct exif_map {
    tiff d;
    ifd ifd0, exif, ifd1;
    uint32_t ifd1_link;        // IFD0's next-IFD offset as stored (0: none)
    size_t thumb_at, thumb_n;  // the thumbnail, TIFF offsets; thumb_n 0: none
    size_t others_end;         // end of every block but IFD1's and the thumbnail
    size_t ifd1_start;         // lowest offset of IFD1's directory, values and thumbnail
    size_t ifd1_end;           // end of IFD1's directory and values
};
// (Both ends may be unknown_end.)

int exif_read(const unsigned char *seg, size_t length, exif_map *m)
{
    static const unsigned char exif_id[6] = {'E', 'x', 'i', 'f', 0, 0};
    memset(m, 0, sizeof *m);
    if (length < 4 || seg[0] != 0xFF || seg[1] != 0xE1)
        return 0;
    const size_t seg_len = jpeg_be16(seg + 2);
    if (seg_len < 16 || seg_len + 2 > length || memcmp(seg + 4, exif_id, 6) != 0)
        return 0;
    tiff &d = m->d;
    d.t = seg + 10;
    d.n = seg_len - 8;
    if (d.t[0] != 0x49 && d.t[0] != 0x4D)
        return 0;
    d.big = d.t[0] == 0x4D;
    if (exif_rd16(d.t + 2, d.big) != 42 || !ifd_at(d, exif_rd32(d.t + 4, d.big), &m->ifd0))
        return 0;

    m->exif = linked_ifd(d, m->ifd0, TAG_EXIF_IFD);
    const ifd gps = linked_ifd(d, m->ifd0, TAG_GPS_IFD);
    const ifd interop = linked_ifd(d, m->exif, TAG_INTEROP_IFD);
    size_t start = 0;
    m->others_end = 8;
    const ifd *blocks[4] = {&m->ifd0, &m->exif, &gps, &interop};
    for (const ifd *f : blocks) {
        const size_t end = ifd_extent(d, *f, &start);
        if (end > m->others_end)
            m->others_end = end;
    }

    m->ifd1_link = m->ifd0.next_at ? exif_rd32(d.t + m->ifd0.next_at, d.big) : 0;
    if (m->ifd1_link && ifd_at(d, m->ifd1_link, &m->ifd1)) {
        m->ifd1_end = ifd_extent(d, m->ifd1, &m->ifd1_start);
        uint32_t at = 0, n = 0;
        // A thumbnail is taken only where it lies clear of every
        // directory, so that replacing or zeroing it breaks none.
        const ifd *dirs[5] = {&m->ifd0, &m->exif, &gps, &interop, &m->ifd1};
        bool clear = true;
        if (entry_number(d, find_entry(d, m->ifd1, TAG_THUMB_OFFSET), &at) &&
            entry_number(d, find_entry(d, m->ifd1, TAG_THUMB_LENGTH), &n))
            for (const ifd *f : dirs)
                clear = clear && !overlaps(*f, at, (size_t)at + n);
        if (clear && at >= 8 && n > 0 && (size_t)at + n <= d.n) {
            m->thumb_at = at;
            m->thumb_n = n;
            if (at < m->ifd1_start)
                m->ifd1_start = at;
        }
    }
    return 1;
}

// Stores v in the entry's first value, a SHORT or a LONG (or IFD, which
// is a LONG too: whatever entry_number reads can be written), if it fits.
void set_number(unsigned char *t, int big, size_t e, uint32_t v)
{
    if (!e)
        return;
    const unsigned type = exif_rd16(t + e + 2, big);
    if (type == TYPE_SHORT && v <= 0xFFFF && exif_rd32(t + e + 4, big) >= 1)
        wr16(t + e + 8, big, v);
    else if ((type == TYPE_LONG || type == TYPE_IFD) && exif_rd32(t + e + 4, big) >= 1)
        wr32(t + e + 8, big, v);
}

// IFD0's Orientation entries: SHORTs take the value, as the rewriter
// stores it; a LONG one, which readers may take too, likewise.
void set_orientation(unsigned char *t, int big, const ifd &ifd0, int value)
{
    for (unsigned k = 0; k < ifd0.count; k++) {
        const size_t e = entry_at(ifd0, k);
        if (exif_rd16(t + e, big) == TAG_ORIENTATION)
            set_number(t, big, e, (uint32_t)value);
    }
}

}  // namespace

int exif_thumbnail(const unsigned char *seg, size_t length, size_t *at, size_t *n)
{
    exif_map m;
    if (!exif_read(seg, length, &m) || !m.thumb_n)
        return 0;
    *at = 10 + m.thumb_at;
    *n = m.thumb_n;
    return 1;
}

int exif_edit(const unsigned char *seg, size_t length, const exif_changes *c,
              unsigned char **out, size_t *out_length)
{
    exif_map m;
    if (!exif_read(seg, length, &m))
        return 0;
    const tiff &d = m.d;
    exif_thumbnail_change thumb = c->thumbnail;
    if (thumb == EXIF_THUMB_REPLACE && (!m.thumb_n || !c->thumb || !c->thumb_length))
        thumb = EXIF_THUMB_DROP;

    // Where the thumbnail goes, and the new size of the TIFF data.  A
    // thumbnail that ends the data after everything else is replaced
    // there; one inside takes a replacement that fits where it was, and a
    // longer one goes at the end, on an even offset.  Dropped, IFD1 with
    // all it holds is cut off when it ends the data after everything else.
    size_t new_n = d.n, new_at = m.thumb_at;
    const size_t thumb_end = m.thumb_at + m.thumb_n;
    const size_t rest_end = m.others_end > m.ifd1_end ? m.others_end : m.ifd1_end;
    const bool thumb_last = m.thumb_n && thumb_end == d.n && m.thumb_at >= rest_end;
    if (thumb == EXIF_THUMB_REPLACE) {
        if (thumb_last)
            new_n = m.thumb_at + c->thumb_length;
        else if (c->thumb_length > m.thumb_n)
            new_at = d.n + (d.n & 1), new_n = new_at + c->thumb_length;
        if (10 + new_n > max_segment_length + 2) {
            thumb = EXIF_THUMB_DROP;
            new_n = d.n;
            new_at = m.thumb_at;
        }
    }
    if (thumb == EXIF_THUMB_DROP && m.ifd1.at && m.ifd1_start >= m.others_end &&
        (m.ifd1_end > thumb_end ? m.ifd1_end : thumb_end) == d.n)
        new_n = m.ifd1_start;

    unsigned char *buf = (unsigned char *)malloc(10 + (new_n > d.n ? new_n : d.n));
    if (!buf)
        return 0;
    memcpy(buf, seg, 10 + d.n);
    unsigned char *t = buf + 10;
    const int big = d.big;

    if (c->orientation >= 1 && c->orientation <= 8)
        set_orientation(t, big, m.ifd0, c->orientation);
    if (c->width > 0 && c->height > 0) {
        set_number(t, big, find_entry(d, m.ifd0, TAG_IMAGE_WIDTH), (uint32_t)c->width);
        set_number(t, big, find_entry(d, m.ifd0, TAG_IMAGE_LENGTH), (uint32_t)c->height);
        set_number(t, big, find_entry(d, m.exif, TAG_PIXEL_X), (uint32_t)c->width);
        set_number(t, big, find_entry(d, m.exif, TAG_PIXEL_Y), (uint32_t)c->height);
    }

    if (thumb == EXIF_THUMB_DROP) {
        // Unlinked, IFD1 is no longer there for any reader; what of it
        // stays inside the data is zero.
        if (m.ifd0.next_at && m.ifd1_link)
            wr32(t + m.ifd0.next_at, big, 0);
        if (m.thumb_n && thumb_end <= new_n)
            memset(t + m.thumb_at, 0, m.thumb_n);
    } else if (thumb == EXIF_THUMB_REPLACE) {
        if (new_at != m.thumb_at) {
            memset(t + m.thumb_at, 0, m.thumb_n);
            memset(t + d.n, 0, new_at - d.n);
        } else if (c->thumb_length < m.thumb_n && !thumb_last) {
            memset(t + m.thumb_at + c->thumb_length, 0, m.thumb_n - c->thumb_length);
        }
        memcpy(t + new_at, c->thumb, c->thumb_length);
        set_number(t, big, find_entry(d, m.ifd1, TAG_THUMB_OFFSET), (uint32_t)new_at);
        set_number(t, big, find_entry(d, m.ifd1, TAG_THUMB_LENGTH), (uint32_t)c->thumb_length);
        if (c->thumb_width > 0 && c->thumb_height > 0) {
            set_number(t, big, find_entry(d, m.ifd1, TAG_IMAGE_WIDTH), (uint32_t)c->thumb_width);
            set_number(t, big, find_entry(d, m.ifd1, TAG_IMAGE_LENGTH), (uint32_t)c->thumb_height);
        }
    }

    const size_t seg_len = new_n + 8;
    jpeg_put_be16(buf + 2, (unsigned)seg_len);
    *out = buf;
    *out_length = seg_len + 2;
    return 1;
}

void exif_orientation_segment(int value, unsigned char out[exif_orientation_segment_size])
{
    static const unsigned char head[] = {
        0xFF, 0xE1, 0, 34, 'E', 'x', 'i', 'f', 0, 0,  // APP1, L = 34
        'M', 'M', 0, 42, 0, 0, 0, 8,                  // TIFF header, IFD0 at 8
        0, 1,                                         // one entry
        0x01, 0x12, 0, TYPE_SHORT, 0, 0, 0, 1,        // Orientation, SHORT, 1 value
    };
    memcpy(out, head, sizeof head);
    wr16(out + sizeof head, 1, (unsigned)value);
    memset(out + sizeof head + 2, 0, 6);  // the value's other half, next-IFD 0
}

}  // namespace quilm
