/*
 * Builds Exif blocks in either byte order and reads them back into maps of tag to value. Entries
 * carry values already encoded, so they must be made with the same byte order as the block that
 * holds them. Layout takes two steps: ifd_size settles where each part goes, then ifd_bytes writes
 * the parts at those offsets, and both must count the same bytes. The reader takes a whole APP1
 * segment rather than the bare TIFF data.
 */
#include "exif_blocks.h"

#include <string.h>

namespace ex {

namespace {

size_t type_size(unsigned type)
{
    switch (type) {
    case SHORT: return 2;
    case LONG: return 4;
    case RATIONAL: return 8;
    default: return 1;
    }
}

// Goes by type and count, not by the bytes held in value. Offsets come out right only if the two
// agree, as they do in entries from the makers below.
size_t value_size(const entry &e)
{
    return type_size(e.type) * e.count;
}

// Bytes an IFD takes with its values outside the entries, each on an even
// offset.
size_t ifd_size(const std::vector<entry> &entries)
{
    // Entry count, 12 bytes an entry, offset of the next IFD, then the outside values. A single
    // 9-byte text takes 2 + 12 + 4 + 10 = 28 bytes.
    size_t n = 2 + 12 * entries.size() + 4;
    for (const entry &e : entries)
        if (value_size(e) > 4)
            n += (value_size(e) + 1) & ~(size_t)1;
    return n;
}

// The IFD at TIFF offset `at`, its values right after it.
bytes ifd_bytes(bool big, const std::vector<entry> &entries, size_t at, uint32_t next)
{
    bytes dir, values;
    // Where the first outside value lands: 26 for an IFD at 8 with one entry.
    size_t value_at = at + 2 + 12 * entries.size() + 4;
    fx::put16(dir, big, (unsigned)entries.size());
    for (const entry &e : entries) {
        fx::put16(dir, big, e.tag);
        fx::put16(dir, big, e.type);
        fx::put32(dir, big, e.count);
        // Short values sit in the entry itself, at its start and filled up with zeros: a
        // big-endian SHORT of 6 becomes 00 06 00 00.
        if (value_size(e) <= 4) {
            bytes v = e.value;
            v.resize(4, 0);
            dir.insert(dir.end(), v.begin(), v.end());
        } else {
            fx::put32(dir, big, (uint32_t)(value_at + values.size()));
            values.insert(values.end(), e.value.begin(), e.value.end());
            if (values.size() & 1)
                values.push_back(0);
        }
    }
    fx::put32(dir, big, next);
    dir.insert(dir.end(), values.begin(), values.end());
    return dir;
}

unsigned rd16(const unsigned char *p, bool big)
{
    return big ? (unsigned)(p[0] << 8 | p[1]) : (unsigned)(p[1] << 8 | p[0]);
}

uint32_t rd32(const unsigned char *p, bool big)
{
    return big ? (uint32_t)rd16(p, true) << 16 | rd16(p + 2, true)
               : (uint32_t)rd16(p + 2, false) << 16 | rd16(p, false);
}

}  // namespace

entry short_entry(bool big, unsigned tag, unsigned v)
{
    bytes b;
    fx::put16(b, big, v);
    return {tag, SHORT, 1, b};
}

entry long_entry(bool big, unsigned tag, uint32_t v)
{
    bytes b;
    fx::put32(b, big, v);
    return {tag, LONG, 1, b};
}

// The count includes the terminating zero, so "Q-1" has 4 bytes and still fits inside its entry.
entry ascii_entry(unsigned tag, const std::string &text)
{
    bytes b(text.begin(), text.end());
    b.push_back(0);
    return {tag, ASCII, (uint32_t)b.size(), b};
}

entry rational_entry(bool big, unsigned tag, uint32_t num, uint32_t den)
{
    bytes b;
    fx::put32(b, big, num);
    fx::put32(b, big, den);
    return {tag, RATIONAL, 1, b};
}

entry undefined_entry(unsigned tag, const bytes &data)
{
    return {tag, UNDEFINED, (uint32_t)data.size(), data};
}

bytes tiff(const block &b)
{
    std::vector<entry> ifd0 = b.ifd0, ifd1 = b.ifd1;
    const bool has_exif = !b.exif.empty(), has_ifd1 = !ifd1.empty() || !b.thumbnail.empty();
    // The pointer entries go in with an offset of 0 first, because they add to the IFD sizes from
    // which the real offsets are worked out.
    if (has_exif)
        ifd0.push_back(long_entry(b.big, 0x8769, 0));
    if (!b.thumbnail.empty()) {
        ifd1.push_back(long_entry(b.big, 0x0201, 0));
        ifd1.push_back(long_entry(b.big, 0x0202, (uint32_t)b.thumbnail.size()));
    }
    // Offsets: IFD0 at 8, then the two other parts in their order.
    const size_t ifd0_at = 8, after0 = ifd0_at + ifd_size(ifd0);
    const size_t exif_size = has_exif ? ifd_size(b.exif) : 0;
    const size_t ifd1_size = has_ifd1 ? ifd_size(ifd1) : 0;
    // Rounded up to even for the EXIF IFD that follows when the thumbnail lies inside; otherwise
    // the thumbnail comes last and needs no filling.
    const size_t thumb_size = (b.thumbnail.size() + 1) & ~(size_t)1;
    size_t exif_at, ifd1_at;
    if (b.thumbnail_inside) {
        ifd1_at = after0;
        exif_at = after0 + ifd1_size + thumb_size;
    } else {
        exif_at = after0;
        ifd1_at = after0 + exif_size;
    }
    const size_t thumb_at = ifd1_at + ifd1_size;
    // Swapping in the real offsets moves nothing, since a LONG is always stored in its entry. This
    // relies on the pointers having been added last: one at the back of IFD0, two at the back of
    // IFD1.
    if (has_exif)
        ifd0.back() = long_entry(b.big, 0x8769, (uint32_t)exif_at);
    if (!b.thumbnail.empty())
        ifd1[ifd1.size() - 2] = long_entry(b.big, 0x0201, (uint32_t)thumb_at);

    bytes t = b.big ? bytes{'M', 'M'} : bytes{'I', 'I'};
    fx::put16(t, b.big, 42);
    fx::put32(t, b.big, (uint32_t)ifd0_at);
    bytes part = ifd_bytes(b.big, ifd0, ifd0_at, has_ifd1 ? (uint32_t)ifd1_at : 0);
    t.insert(t.end(), part.begin(), part.end());
    bytes exif_part = has_exif ? ifd_bytes(b.big, b.exif, exif_at, 0) : bytes();
    bytes ifd1_part = has_ifd1 ? ifd_bytes(b.big, ifd1, ifd1_at, 0) : bytes();
    ifd1_part.insert(ifd1_part.end(), b.thumbnail.begin(), b.thumbnail.end());
    // Matches the rounding in thumb_size, without which the EXIF IFD would start one byte before
    // exif_at.
    if (b.thumbnail_inside && (b.thumbnail.size() & 1))
        ifd1_part.push_back(0);
    const bytes &first = b.thumbnail_inside ? ifd1_part : exif_part;
    const bytes &second = b.thumbnail_inside ? exif_part : ifd1_part;
    t.insert(t.end(), first.begin(), first.end());
    t.insert(t.end(), second.begin(), second.end());
    t.resize(t.size() + b.padding, 0);
    return t;
}

bytes app1(const block &b)
{
    return fx::app1_exif(tiff(b));
}

block camera(bool big, unsigned orientation, int width, int height, bool long_dims,
             const bytes &thumbnail)
{
    block b;
    b.big = big;
    b.ifd0 = {ascii_entry(0x010F, "QuilmCam"), ascii_entry(0x0110, "Q-1"),
              short_entry(big, 0x0112, orientation), rational_entry(big, 0x011A, 72, 1),
              rational_entry(big, 0x011B, 72, 1), short_entry(big, 0x0128, 2),
              short_entry(big, 0x0213, 1)};
    // The dimensions can be stored as either type, so that readers meet both.
    auto dim = [&](unsigned tag, int v) {
        return long_dims ? long_entry(big, tag, (uint32_t)v) : short_entry(big, tag, (unsigned)v);
    };
    b.exif = {undefined_entry(0x9000, {'0', '2', '3', '2'}),
              ascii_entry(0x9003, "2024:05:06 07:08:09"), dim(0xA002, width), dim(0xA003, height)};
    // Without a thumbnail IFD1 stays empty and tiff leaves it out; with one, tiff adds the entries
    // for its offset and length.
    if (!thumbnail.empty())
        b.ifd1 = {short_entry(big, 0x0103, 6), rational_entry(big, 0x011A, 72, 1),
                  rational_entry(big, 0x011B, 72, 1), short_entry(big, 0x0128, 2)};
    b.thumbnail = thumbnail;
    return b;
}

parsed parse(const bytes &seg)
{
    parsed p;
    // 18 bytes are the marker, the length, the Exif identifier and the 8-byte TIFF header, so the
    // header can be read below without further checks.
    if (seg.size() < 18 || seg[0] != 0xFF || seg[1] != 0xE1 ||
        memcmp(&seg[4], "Exif\0\0", 6) != 0)
        return p;
    const size_t len = (size_t)seg[2] << 8 | seg[3];
    if (len + 2 != seg.size())
        return p;
    const unsigned char *t = &seg[10];
    // The segment length counts its own 2 bytes and the 6 of the identifier, but not the marker.
    const size_t n = len - 8;
    p.tiff_length = n;
    const bool big = t[0] == 'M';
    // Fills the maps from one IFD and returns the offset of the next, or 0 if the IFD does not
    // fit. Offsets below 8 would point into the header, which also covers 0 for no IFD.
    auto read_ifd = [&](size_t at, std::map<unsigned, uint32_t> *numbers, bool texts) -> uint32_t {
        if (at < 8 || at + 2 > n)
            return 0;
        const size_t count = rd16(t + at, big);
        if (at + 2 + 12 * count + 4 > n)
            return 0;
        for (unsigned k = 0; k < count; k++) {
            const unsigned char *e = t + at + 2 + 12 * k;
            const unsigned tag = rd16(e, big), type = rd16(e + 2, big);
            const uint32_t c = rd32(e + 4, big);
            // A SHORT is read from the first two bytes only; read as a LONG, a big-endian 6 would
            // come out as 393216.
            if (type == SHORT && c == 1)
                (*numbers)[tag] = rd16(e + 8, big);
            else if (type == LONG && c == 1)
                (*numbers)[tag] = rd32(e + 8, big);
            else if (type == ASCII && texts) {
                const unsigned char *v = c <= 4 ? e + 8 : t + rd32(e + 8, big);
                // Texts reaching past the end are left out, and the terminating zero is dropped
                // from those kept.
                if (c <= 4 || (size_t)rd32(e + 8, big) + c <= n)
                    p.text[tag] = std::string((const char *)v, c ? c - 1 : 0);
            }
        }
        return rd32(t + at + 2 + 12 * count, big);
    };
    p.ifd1_at = read_ifd(rd32(t + 4, big), &p.ifd0, true);
    if (p.ifd0.count(0x8769))
        read_ifd(p.ifd0[0x8769], &p.exif, true);
    if (p.ifd1_at)
        read_ifd(p.ifd1_at, &p.ifd1, false);
    // Needs both entries and a range that ends within the TIFF data; otherwise the thumbnail is
    // not filled in, though the block still counts as parsed.
    if (p.ifd1.count(0x0201) && p.ifd1.count(0x0202) &&
        (size_t)p.ifd1[0x0201] + p.ifd1[0x0202] <= n)
        p.thumbnail.assign(t + p.ifd1[0x0201], t + p.ifd1[0x0201] + p.ifd1[0x0202]);
    p.ok = true;
    return p;
}

}  // namespace ex
