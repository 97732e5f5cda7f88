// XMP edits for a turned picture, in place in the APP1 segment.
//
// Layout (offsets from the APP1 marker's 0xFF):
//
//   0  FF E1                              APP1 marker
//   2  L (2, BE)                          segment length, counting itself
//   4  "http://ns.adobe.com/xap/1.0/\0"   identifier, 29 bytes
//  33  the packet                         L - 31 bytes of XML
//
// The packet is read with a small XML scanner that knows the markup an
// XMP writer may use: start and end tags with their attributes (values in
// single or double quotes, which may hold '>'), comments, CDATA sections,
// processing instructions (the xpacket wrapper) and declarations.  Text
// is passed over, so that a property named in a comment or a description
// is never taken for one.  The properties are named by the prefixes every
// XMP writer gives their namespaces, tiff: and exif:.
#include "xmp_edit.h"

#include <stdio.h>
#include <string.h>

#include "jpeg_segments.h"

namespace quilm {

namespace {

const char xmp_id[] = "http://ns.adobe.com/xap/1.0/";  // and its terminating zero
const size_t xmp_id_size = sizeof xmp_id;
const size_t packet_at = 4 + xmp_id_size;

enum prop { P_ORIENTATION, P_PIXEL_X, P_PIXEL_Y, P_WIDTH, P_LENGTH, P_COUNT };

const char *const prop_names[P_COUNT] = {
    "tiff:Orientation", "exif:PixelXDimension", "exif:PixelYDimension", "tiff:ImageWidth",
    "tiff:ImageLength",
};

// The packet, bytes [0, n).
struct text {
    const unsigned char *s;
    size_t n;
};

// Where a property's value lies in the packet.  An element that holds
// more than text (a qualified value) counts as a value that is no number.
struct value_span {
    int p;
    size_t at, n;
};

// A packet with more values of these properties than this is left alone.
const int max_values = 64;

struct found {
    value_span v[max_values];
    int count;
    bool overflow;
};

void add(found *f, int p, size_t at, size_t n)
{
    if (f->count == max_values) {
        f->overflow = true;
        return;
    }
    f->v[f->count++] = value_span{p, at, n};
}

bool is_space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Whether the packet holds `lit` at `at` (at <= n).
bool starts(const text &t, size_t at, const char *lit)
{
    const size_t k = strlen(lit);
    return k <= t.n - at && memcmp(t.s + at, lit, k) == 0;
}

// The offset just past the first `lit` at or after `at`, or the end.
size_t past(const text &t, size_t at, const char *lit)
{
    for (; at < t.n; at++)
        if (starts(t, at, lit))
            return at + strlen(lit);
    return t.n;
}

// The end of a name that starts at `at`.
size_t name_end(const text &t, size_t at)
{
    while (at < t.n && !is_space(t.s[at]) && t.s[at] != '=' && t.s[at] != '>' &&
           t.s[at] != '/' && t.s[at] != '<')
        at++;
    return at;
}

// Which property the name [at, at + n) is, or -1.
int prop_of(const text &t, size_t at, size_t n)
{
    for (int p = 0; p < P_COUNT; p++)
        if (strlen(prop_names[p]) == n && memcmp(t.s + at, prop_names[p], n) == 0)
            return p;
    return -1;
}

// Every value of the properties, in packet order.
void scan(const text &t, found *f)
{
    size_t i = 0;
    while (i < t.n) {
        if (t.s[i] != '<') {
            i++;
            continue;
        }
        if (starts(t, i, "<!--")) {
            i = past(t, i + 4, "-->");
            continue;
        }
        if (starts(t, i, "<![CDATA[")) {
            i = past(t, i + 9, "]]>");
            continue;
        }
        if (starts(t, i, "<?")) {
            i = past(t, i + 2, "?>");
            continue;
        }
        if (starts(t, i, "<!")) {
            i = past(t, i + 2, ">");
            continue;
        }
        // A tag: its name, then attributes up to '>' or "/>".
        const bool closing = starts(t, i, "</");
        size_t p = i + (closing ? 2 : 1);
        const size_t name_at = p;
        p = name_end(t, p);
        const int element = closing ? -1 : prop_of(t, name_at, p - name_at);
        const size_t name_n = p - name_at;
        bool empty = false;
        for (;;) {
            while (p < t.n && is_space(t.s[p]))
                p++;
            if (p >= t.n)
                return;
            if (t.s[p] == '>') {
                p++;
                break;
            }
            if (t.s[p] == '/' && p + 1 < t.n && t.s[p + 1] == '>') {
                empty = true;
                p += 2;
                break;
            }
            if (t.s[p] == '<')
                break;  // a tag never closed: the next one starts here
            const size_t attr_at = p;
            p = name_end(t, p);
            if (p == attr_at) {
                p++;  // a stray '=' or '/'
                continue;
            }
            const size_t attr_n = p - attr_at;
            while (p < t.n && is_space(t.s[p]))
                p++;
            if (p >= t.n || t.s[p] != '=')
                continue;
            p++;
            while (p < t.n && is_space(t.s[p]))
                p++;
            if (p >= t.n)
                return;
            const unsigned char quote = t.s[p];
            if (quote != '"' && quote != '\'')
                continue;
            const void *end = memchr(t.s + p + 1, quote, t.n - p - 1);
            if (!end)
                return;
            const size_t value_at = p + 1, value_end = (size_t)((const unsigned char *)end - t.s);
            const int attr = closing ? -1 : prop_of(t, attr_at, attr_n);
            if (attr >= 0)
                add(f, attr, value_at, value_end - value_at);
            p = value_end + 1;
        }
        i = p;
        if (element < 0 || empty)
            continue;
        // An element's value: its text up to its end tag.  Anything else
        // (a nested element, a comment) makes it no plain value.
        const void *lt = memchr(t.s + p, '<', t.n - p);
        if (!lt)
            return;
        const size_t value_end = (size_t)((const unsigned char *)lt - t.s);
        size_t q = value_end + 2;
        bool plain = starts(t, value_end, "</") && name_n <= t.n - q &&
                     memcmp(t.s + q, t.s + name_at, name_n) == 0;
        if (plain) {
            q += name_n;
            while (q < t.n && is_space(t.s[q]))
                q++;
            plain = q < t.n && t.s[q] == '>';
        }
        add(f, element, p, plain ? value_end - p : 0);
        i = value_end;
    }
}

// Whether every value of the properties p and (unless -1) p2 is a decimal
// number of as many digits as its new one, and there is one at all.
bool all_fit(const text &t, const found &f, int p, size_t digits, int p2, size_t digits2)
{
    bool any = false;
    for (int k = 0; k < f.count; k++) {
        const value_span &v = f.v[k];
        if (v.p != p && v.p != p2)
            continue;
        if (v.n != (v.p == p ? digits : digits2))
            return false;
        for (size_t j = 0; j < v.n; j++)
            if (t.s[v.at + j] < '0' || t.s[v.at + j] > '9')
                return false;
        any = true;
    }
    return any;
}

// Writes `digits` over every value of property p; the count that changed.
int write_values(unsigned char *packet, const found &f, int p, const char *digits)
{
    int changed = 0;
    const size_t n = strlen(digits);
    for (int k = 0; k < f.count; k++)
        if (f.v[k].p == p && memcmp(packet + f.v[k].at, digits, n) != 0) {
            memcpy(packet + f.v[k].at, digits, n);
            changed++;
        }
    return changed;
}

}  // namespace

int xmp_is_packet(const unsigned char *seg, size_t length)
{
    if (length < packet_at || seg[0] != 0xFF || seg[1] != 0xE1)
        return 0;
    const size_t seg_len = jpeg_be16(seg + 2);
    return seg_len + 2 >= packet_at && seg_len + 2 <= length &&
           memcmp(seg + 4, xmp_id, xmp_id_size) == 0;
}

int xmp_edit(unsigned char *seg, size_t length, const xmp_changes *c)
{
    if (!xmp_is_packet(seg, length))
        return 0;
    unsigned char *packet = seg + packet_at;
    const text t = {packet, jpeg_be16(seg + 2) + 2 - packet_at};
    found f;
    f.count = 0;
    f.overflow = false;
    scan(t, &f);
    if (f.overflow)
        return 0;

    int changed = 0;
    if (c->orientation >= 1 && c->orientation <= 8 && all_fit(t, f, P_ORIENTATION, 1, -1, 0)) {
        bool digit = true;
        for (int k = 0; k < f.count; k++)
            if (f.v[k].p == P_ORIENTATION)
                digit = digit && packet[f.v[k].at] >= '1' && packet[f.v[k].at] <= '8';
        const char value[2] = {(char)('0' + c->orientation), 0};
        if (digit)
            changed += write_values(packet, f, P_ORIENTATION, value);
    }
    if (c->width > 0 && c->height > 0) {
        char w[16], h[16];
        snprintf(w, sizeof w, "%d", c->width);
        snprintf(h, sizeof h, "%d", c->height);
        const int pairs[2][2] = {{P_PIXEL_X, P_PIXEL_Y}, {P_WIDTH, P_LENGTH}};
        for (const auto &pair : pairs)
            if (all_fit(t, f, pair[0], strlen(w), pair[1], strlen(h))) {
                changed += write_values(packet, f, pair[0], w);
                changed += write_values(packet, f, pair[1], h);
            }
    }
    return changed;
}

}  // namespace quilm
