// What the library will do with a file, told ahead by its own format and
// EXIF units; and the JPEG segments --keep-metadata moves from a source
// into its freshly encoded result.
#include <string.h>

#include "cli.h"
#include "exif.h"
#include "formats.h"

static int orientation_of(const unsigned char *bytes, size_t length)
{
    char msg[256];
    return quilm::exif_parse_orientation(bytes, length, msg, sizeof msg);
}

plan plan_for(cli_command command, const unsigned char *bytes, size_t length, int out_format)
{
    int in_format = quilm::detect_format(bytes, length);
    switch (command) {
    case CMD_ROTATE:
    case CMD_FLIP_H:
    case CMD_FLIP_V: {
        if (in_format != quilm::FORMAT_JPEG || out_format != quilm::FORMAT_JPEG)
            return PLAN_REENCODE;
        int value = orientation_of(bytes, length);
        return value >= 1 && value <= 8 ? PLAN_LOSSLESS : PLAN_REENCODE;
    }
    case CMD_AUTO_ORIENT: {
        int value = in_format == quilm::FORMAT_JPEG ? orientation_of(bytes, length) : 0;
        return value >= 2 && value <= 8 ? PLAN_REENCODE : PLAN_COPY;
    }
    case CMD_ANGLE:
        break;
    }
    return PLAN_REENCODE;
}

// Segments up to the first SOS: calls `take` with each segment's marker
// code and its whole bytes.  Markers without a length (TEM, RSTn) are
// passed over.
template <typename F>
static void jpeg_segments(const unsigned char *b, size_t n, F take)
{
    size_t p = 2;
    while (n - p >= 4 && b[p] == 0xFF) {
        unsigned m = b[p + 1];
        if (m == 0xD9 || m == 0xDA)
            return;
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
            p += 2;
            continue;
        }
        size_t len = (size_t)b[p + 2] << 8 | b[p + 3];
        if (len < 2 || len > n - p - 2)
            return;
        take(m, b + p, len + 2);
        p += 2 + len;
    }
}

static bool segment_starts(const unsigned char *seg, size_t n, const char *id, size_t id_len)
{
    return n >= 4 + id_len && memcmp(seg + 4, id, id_len) == 0;
}

jpeg_metadata jpeg_metadata_of(const unsigned char *bytes, size_t length)
{
    jpeg_metadata meta;
    if (quilm::detect_format(bytes, length) != quilm::FORMAT_JPEG)
        return meta;
    bool exif_seen = false;
    jpeg_segments(bytes, length, [&](unsigned m, const unsigned char *seg, size_t n) {
        if (m == 0xE1 && !exif_seen && segment_starts(seg, n, "Exif\0\0", 6)) {
            exif_seen = true;
            meta.exif.assign((const char *)seg, n);
        } else if (m == 0xE2 && segment_starts(seg, n, "ICC_PROFILE\0", 12)) {
            meta.icc.push_back(std::string((const char *)seg, n));
        }
    });
    if (meta.exif.empty())
        return meta;
    // The rewriter walks a JPEG: the segment behind a start marker.  A
    // block without an Orientation entry already reads as upright; one
    // whose entry cannot be set, or that fails the reader's checks, is
    // left out rather than passed on to turn the upright picture again.
    std::string jpeg = std::string("\xFF\xD8", 2) + meta.exif;
    char msg[256] = "";
    size_t out_length = 0;
    if (quilm::exif_rewrite_orientation((unsigned char *)&jpeg[0], jpeg.size(), 1, &out_length, msg,
                                 sizeof msg))
        meta.exif = jpeg.substr(2);
    else if (strcmp(msg, "no Orientation entry") != 0)
        meta.exif.clear();
    return meta;
}

bool jpeg_with_metadata(const std::string &fresh, const jpeg_metadata &meta, std::string *out)
{
    const unsigned char *b = (const unsigned char *)fresh.data();
    if (quilm::detect_format(b, fresh.size()) != quilm::FORMAT_JPEG)
        return false;
    size_t at = 2;
    if (fresh.size() >= 6 && b[2] == 0xFF && b[3] == 0xE0) {
        size_t len = (size_t)b[4] << 8 | b[5];
        if (len >= 2 && len <= fresh.size() - 4)
            at = 4 + len;
    }
    out->assign(fresh, 0, at);
    out->append(meta.exif);
    for (const std::string &seg : meta.icc)
        out->append(seg);
    out->append(fresh, at, std::string::npos);
    return true;
}
