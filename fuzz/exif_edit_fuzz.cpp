// The EXIF and XMP edits of a turned picture on arbitrary bytes.
//
// Input: a header of 8 bytes, then the segment's bytes, then a
// replacement thumbnail.
//   0     bits 0-1: what follows is 0, 3 a whole APP1 segment, 1 the TIFF
//         data of an EXIF segment, 2 an XMP packet (the segment made
//         around them here); bits 2-3: the thumbnail kept, dropped,
//         replaced, or replaced by one 64 times as long (past what a
//         segment holds)
//   1     the Orientation value asked for, modulo 10 (0 and 9 ask none)
//   2..5  the width and height asked for, big-endian (0: none)
//   6..7  the replacement's length, taken from the end of the input
//
// Every buffer an edit reads is allocated to its exact size, so that a
// read past it shows under AddressSanitizer.  The edits must keep a
// readable block readable (the same bytes read back as they are), put the
// thumbnail asked for where IFD1 says it is, and change no byte of an XMP
// packet but digits, once.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "exif.h"
#include "exif_edit.h"
#include "xmp_edit.h"
#include "fuzz_check.h"

using namespace quilm;

static unsigned char *exact_copy(const unsigned char *p, size_t n)
{
    unsigned char *c = (unsigned char *)malloc(n ? n : 1);
    check(c != nullptr);
    if (n)
        memcpy(c, p, n);
    return c;
}

static size_t seg_length(const unsigned char *seg)
{
    return (size_t)seg[2] << 8 | seg[3];
}

// The Orientation value the library's reader finds in a file made of SOI,
// the segment and EOI.
static int orientation_of(const unsigned char *seg, size_t n)
{
    std::vector<unsigned char> file = {0xFF, 0xD8};
    file.insert(file.end(), seg, seg + n);
    file.push_back(0xFF);
    file.push_back(0xD9);
    unsigned char *exact = exact_copy(file.data(), file.size());
    char msg[256] = "";
    const int v = exif_parse_orientation(exact, file.size(), msg, sizeof msg);
    free(exact);
    return v;
}

static bool is_digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

static void fuzz_exif(const unsigned char *seg, size_t seg_n, const exif_changes &c)
{
    const exif_changes none = {};
    unsigned char *out = nullptr, *again = nullptr;
    size_t out_n = 0, again_n = 0;

    // Read as it is, a block is copied whole.
    const int readable = exif_edit(seg, seg_n, &none, &out, &out_n);
    if (readable) {
        check(out_n >= 18 && out_n == seg_length(seg) + 2 && out_n <= seg_n &&
              memcmp(out, seg, out_n) == 0);
        free(out);
        out = nullptr;
    }
    size_t at = 0, len = 0;
    const int had_thumb = exif_thumbnail(seg, seg_n, &at, &len);
    check(!had_thumb || (readable && at >= 18 && len >= 1 && at + len <= seg_length(seg) + 2));
    const int before = orientation_of(seg, seg_n);

    const int ok = exif_edit(seg, seg_n, &c, &out, &out_n);
    check(ok == readable);
    if (!ok)
        return;
    check(out_n >= 18 && out_n <= 65537 && out[0] == 0xFF && out[1] == 0xE1 &&
          seg_length(out) + 2 == out_n && memcmp(out + 4, "Exif\0\0", 6) == 0);
    unsigned char *edited = exact_copy(out, out_n);
    free(out);

    // The result reads back as it is.
    check(exif_edit(edited, out_n, &none, &again, &again_n) == 1 && again_n == out_n &&
          memcmp(again, edited, out_n) == 0);
    free(again);

    size_t t_at = 0, t_len = 0;
    const int has_thumb = exif_thumbnail(edited, out_n, &t_at, &t_len);
    check(!has_thumb || t_at + t_len <= out_n);
    switch (c.thumbnail) {
    case EXIF_THUMB_DROP:
        check(!has_thumb);
        break;
    case EXIF_THUMB_REPLACE:
        check(!has_thumb || (t_len == c.thumb_length && memcmp(edited + t_at, c.thumb, t_len) == 0));
        break;
    case EXIF_THUMB_KEEP:
        check(had_thumb == has_thumb);
        check(!has_thumb || (t_len == len && memcmp(edited + t_at, seg + at, len) == 0));
        break;
    }
    const int after = orientation_of(edited, out_n);
    check(after == before || (c.orientation >= 1 && c.orientation <= 8 && after == c.orientation));
    free(edited);
}

static void fuzz_xmp(const unsigned char *seg, size_t seg_n, const xmp_changes &x)
{
    unsigned char *copy = exact_copy(seg, seg_n);
    const int n = xmp_edit(copy, seg_n, &x);
    check(n >= 0 && (n == 0 || xmp_is_packet(seg, seg_n)));
    size_t changed = 0;
    for (size_t i = 0; i < seg_n; i++)
        if (copy[i] != seg[i]) {
            check(i >= 33 && i < seg_length(seg) + 2 && is_digit(seg[i]) && is_digit(copy[i]));
            changed++;
        }
    check((n == 0) == (changed == 0) && (size_t)n <= changed);
    // Made once, the changes are there.
    check(xmp_edit(copy, seg_n, &x) == 0);
    free(copy);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 8)
        return 0;
    const unsigned kind = data[0] & 3, thumb_mode = data[0] >> 2 & 3;
    size_t thumb_n = (size_t)(data[6] << 8 | data[7]);
    const uint8_t *body = data + 8;
    size_t body_n = size - 8;
    if (thumb_n > body_n)
        thumb_n = body_n;
    body_n -= thumb_n;
    const uint8_t *thumb = body + body_n;

    std::vector<unsigned char> seg;
    if (kind == 1 || kind == 2) {
        static const char exif_id[6] = {'E', 'x', 'i', 'f', 0, 0};
        static const char xmp_id[] = "http://ns.adobe.com/xap/1.0/";
        const char *id = kind == 1 ? exif_id : xmp_id;
        const size_t id_n = kind == 1 ? sizeof exif_id : sizeof xmp_id;
        if (body_n > 65533 - id_n)
            body_n = 65533 - id_n;
        const size_t len = 2 + id_n + body_n;
        seg = {0xFF, 0xE1, (unsigned char)(len >> 8), (unsigned char)len};
        seg.insert(seg.end(), id, id + id_n);
    }
    seg.insert(seg.end(), body, body + body_n);
    if (seg.size() < 4)
        return 0;
    unsigned char *exact = exact_copy(seg.data(), seg.size());

    std::vector<unsigned char> replacement(thumb, thumb + thumb_n);
    if (thumb_mode == 3)
        for (int k = 0; k < 6 && replacement.size() < 70000; k++)
            replacement.insert(replacement.end(), replacement.begin(), replacement.end());
    unsigned char *thumb_copy = exact_copy(replacement.data(), replacement.size());

    exif_changes c = {};
    c.orientation = data[1] % 10;
    c.width = data[2] << 8 | data[3];
    c.height = data[4] << 8 | data[5];
    c.thumbnail = thumb_mode == 0 ? EXIF_THUMB_KEEP : thumb_mode == 1 ? EXIF_THUMB_DROP : EXIF_THUMB_REPLACE;
    c.thumb = replacement.empty() ? nullptr : thumb_copy;
    c.thumb_length = replacement.size();
    c.thumb_width = data[3];
    c.thumb_height = data[5];
    fuzz_exif(exact, seg.size(), c);

    xmp_changes x = {};
    x.orientation = c.orientation;
    x.width = c.width;
    x.height = c.height;
    fuzz_xmp(exact, seg.size(), x);

    free(thumb_copy);
    free(exact);
    return 0;
}
