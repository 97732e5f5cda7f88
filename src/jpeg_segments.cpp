// Walking a JPEG's segments.
#include "jpeg_segments.h"

#include <string.h>

namespace quilm {

int jpeg_next_segment(const unsigned char *b, size_t n, size_t *pos, jpeg_segment *seg)
{
    size_t p = *pos;
    if (p >= n || b[p] != 0xFF)
        return 0;
    // Stops on the last 0xFF of a run, so for FF FF DB `at` is the second byte and a copy from
    // there drops the fill.
    while (p + 1 < n && b[p + 1] == 0xFF)
        p++;
    if (p + 1 >= n || b[p + 1] == 0x00)
        return 0;
    const unsigned m = b[p + 1];
    seg->marker = m;
    seg->at = p;
    seg->body = nullptr;
    seg->size = 0;
    seg->end = p + 2;
    if (m != 0x01 && !(m >= 0xD0 && m <= 0xD9)) {
        // p + 1 < n holds here, so end <= n and the unsigned subtraction cannot wrap.
        if (n - seg->end < 2)
            return 0;
        const size_t len = jpeg_be16(b + p + 2);
        if (len < 2 || len > n - seg->end)
            return 0;
        seg->body = b + p + 4;
        // A length of 67 leaves 65 bytes of contents.
        seg->size = len - 2;
        seg->end += len;
    }
    *pos = seg->end;
    return 1;
}

size_t jpeg_entropy_end(const unsigned char *b, size_t n, size_t pos)
{
    for (;;) {
        const unsigned char *q = pos < n ? (const unsigned char *)memchr(b + pos, 0xFF, n - pos) : nullptr;
        if (!q || (size_t)(q - b) + 1 >= n)
            return n;
        pos = (size_t)(q - b);
        const unsigned char m = b[pos + 1];
        // A fill byte advances by one only, since the next 0xFF may start the marker: FF FF D9 at
        // 10 returns 11.
        if (m == 0 || (m >= 0xD0 && m <= 0xD7))
            pos += 2;
        else if (m == 0xFF)
            pos += 1;
        else
            return pos;
    }
}

}  // namespace quilm
