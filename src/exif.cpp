// EXIF Orientation reader, composition table and in-place rewriter.
//
// Layout walked here (offsets from the APP1 marker's 0xFF):
//
//   0  FF E1           APP1 marker
//   2  L (2, BE)       segment length, counting itself and what follows
//   4  "Exif\0\0"      identifier
//  10  TIFF data       T = L - 8 bytes; every TIFF offset counts from here
//
// TIFF data: byte-order mark (2: "II" little, "MM" big), magic 42 (2),
// IFD0 offset O (4).  IFD at O: entry count N (2), N entries of 12 bytes
// (tag 2, type 2, count 4, value 4), next-IFD offset (4, never read).
// A SHORT value sits in bytes 8 and 9 of its entry.
#include "exif.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace quilm {

namespace {

const unsigned TAG_ORIENTATION = 0x0112;
const unsigned TYPE_SHORT = 3;

// IFD0 of an EXIF block that passed every header check.
struct exif_ifd0 {
    unsigned char *tiff;  // first byte of the TIFF data
    int big;              // 1 for big-endian ("MM"), 0 for little ("II")
    size_t entries;       // TIFF offset of the first entry
    unsigned count;       // number of entries
};

void exif_msg(char *msg, size_t msg_size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

void exif_msg(char *msg, size_t msg_size, const char *fmt, ...)
{
    if (!msg || msg_size == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, msg_size, fmt, ap);
    va_end(ap);
}

// Walks the JPEG segments from offset 2 to the first APP1 segment with the
// EXIF identifier.  Returns its first byte and stores its length field in
// *seg_len, or returns null with a message.  TEM, RSTn and SOS carry no
// length; EOI ends the walk.  Nothing past the first SOS is examined, since
// the byte after it (its length's high byte) is not a marker.
unsigned char *find_exif_segment(const unsigned char *data, size_t length,
                                 size_t *seg_len, char *msg, size_t msg_size)
{
    static const unsigned char exif_id[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (length < 4 || data[0] != 0xFF || data[1] != 0xD8) {
        exif_msg(msg, msg_size, "not a JPEG file");
        return nullptr;
    }
    size_t p = 2;
    while (length - p >= 4) {
        if (data[p] != 0xFF) {
            exif_msg(msg, msg_size, "bad JPEG marker at %zu", p);
            return nullptr;
        }
        unsigned m = data[p + 1];
        if (m == 0xD9) {
            exif_msg(msg, msg_size, "no EXIF segment found");
            return nullptr;
        }
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7) || m == 0xDA) {
            p += 2;
            continue;
        }
        size_t len = (size_t)data[p + 2] << 8 | data[p + 3];
        if (len < 2 || len > length - p - 2) {
            exif_msg(msg, msg_size, "truncated JPEG segment");
            return nullptr;
        }
        if (m == 0xE1 && len >= 10 && memcmp(data + p + 4, exif_id, 6) == 0) {
            *seg_len = len;
            return const_cast<unsigned char *>(data + p);
        }
        p += 2 + len;
    }
    exif_msg(msg, msg_size, "no EXIF segment found");
    return nullptr;
}

// Finds IFD0 and checks that its header and all its entries lie inside the
// TIFF data.  Returns 1 with *ifd filled, 0 after a failed check, -1 when
// there is no EXIF segment at all; both leave a message.
int exif_find_ifd0(const unsigned char *data, size_t length, exif_ifd0 *ifd,
                   char *msg, size_t msg_size)
{
    size_t seg_len = 0;
    unsigned char *seg = find_exif_segment(data, length, &seg_len, msg, msg_size);
    if (!seg)
        return -1;
    if (seg_len < 16) {
        exif_msg(msg, msg_size, "truncated EXIF");
        return 0;
    }
    unsigned char *tiff = seg + 10;
    size_t t = seg_len - 8;
    int big;
    if (tiff[0] == 0x4D) {
        big = 1;
    } else if (tiff[0] == 0x49) {
        big = 0;
    } else {
        exif_msg(msg, msg_size, "bad EXIF byte order");
        return 0;
    }
    if (exif_rd16(tiff + 2, big) != 42) {
        exif_msg(msg, msg_size, "bad EXIF TIFF magic");
        return 0;
    }
    // The offset is a signed 32-bit number: the top bit set means negative.
    uint32_t o = exif_rd32(tiff + 4, big);
    if (o >= 0x80000000u || o < 8 || (size_t)o + 2 > t) {
        exif_msg(msg, msg_size, "bad IFD offset");
        return 0;
    }
    unsigned n = exif_rd16(tiff + o, big);
    if ((size_t)o + 2 + 12 * (size_t)n > t) {
        exif_msg(msg, msg_size, "truncated IFD");
        return 0;
    }
    ifd->tiff = tiff;
    ifd->big = big;
    ifd->entries = (size_t)o + 2;
    ifd->count = n;
    return 1;
}

const unsigned char *exif_entry(const exif_ifd0 *ifd, unsigned k)
{
    return ifd->tiff + ifd->entries + 12 * (size_t)k;
}

// Row: operation code; column: current orientation value; entry: the value
// that shows the stored pixels as the operation turns the shown picture.
const int compose_table[6][9] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8},  // ORIENT_OP_IDENTITY
    {0, 8, 5, 6, 7, 4, 1, 2, 3},  // ORIENT_OP_ROT90
    {0, 3, 4, 1, 2, 7, 8, 5, 6},  // ORIENT_OP_ROT180
    {0, 6, 7, 8, 5, 2, 3, 4, 1},  // ORIENT_OP_ROT270
    {0, 2, 1, 4, 3, 6, 5, 8, 7},  // ORIENT_OP_FLIP_H
    {0, 4, 3, 2, 1, 8, 7, 6, 5},  // ORIENT_OP_FLIP_V
};

}  // namespace

int exif_parse_orientation(const unsigned char *data, size_t length,
                           char *msg, size_t msg_size)
{
    exif_ifd0 ifd;
    if (exif_find_ifd0(data, length, &ifd, msg, msg_size) != 1)
        return 0;
    // Orientation entries of another type are passed over.
    for (unsigned k = 0; k < ifd.count; k++) {
        const unsigned char *e = exif_entry(&ifd, k);
        if (exif_rd16(e, ifd.big) == TAG_ORIENTATION &&
            exif_rd16(e + 2, ifd.big) == TYPE_SHORT)
            return (int)exif_rd16(e + 8, ifd.big);
    }
    return 0;
}

int exif_compose_orientation(int op, int orientation)
{
    if ((unsigned)op > 5 || (unsigned)orientation > 8)
        return 0;
    return compose_table[op][orientation];
}

int exif_rewrite_orientation(unsigned char *data, size_t length,
                             int new_value, size_t *out_length,
                             char *msg, size_t msg_size)
{
    exif_ifd0 ifd;
    int found = exif_find_ifd0(data, length, &ifd, msg, msg_size);
    if (found < 0) {
        // No EXIF segment: nothing to change.
        *out_length = length;
        return 1;
    }
    if (found == 0)
        return 0;
    // Unlike the reader, the first Orientation entry counts whatever its
    // type, so that the value changed is the one a reader would see first.
    unsigned char *entry = nullptr;
    for (unsigned k = 0; k < ifd.count && !entry; k++) {
        const unsigned char *e = exif_entry(&ifd, k);
        if (exif_rd16(e, ifd.big) == TAG_ORIENTATION)
            entry = const_cast<unsigned char *>(e);
    }
    // Adding or dropping the entry would change the file's size, which
    // this in-place rewrite never does.
    if (!entry) {
        exif_msg(msg, msg_size, "no Orientation entry");
        return 0;
    }
    if (new_value == 0) {
        exif_msg(msg, msg_size, "cannot drop Orientation");
        return 0;
    }
    if (exif_rd16(entry + 2, ifd.big) != TYPE_SHORT) {
        exif_msg(msg, msg_size, "Orientation not SHORT");
        return 0;
    }
    unsigned v = (unsigned)new_value & 0xFFFF;
    entry[8] = (unsigned char)(ifd.big ? v >> 8 : v);
    entry[9] = (unsigned char)(ifd.big ? v : v >> 8);
    *out_length = length;
    return 1;
}

}  // namespace quilm
