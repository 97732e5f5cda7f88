// JPEG files as the tool handles them beyond the library's calls: the
// segments before the first scan (metadata kept, edited or stripped), the
// size a picture's header declares, the turn in the DCT domain, and the
// re-encode with the source's quantisation tables and sampling factors.
#include <stdlib.h>
#include <string.h>

#include "cli.h"
#include "decode.h"
#include "error.h"
#include "exif.h"
#include "exif_edit.h"
#include "formats.h"
#include "input.h"
#include "jpeg_reencode.h"
#include "jpeg_segments.h"
#include "jpeg_turn.h"
#include "xmp_edit.h"

using namespace quilm;

namespace {

uint32_t be32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

uint32_t le32(const unsigned char *p)
{
    return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}

// A segment before the first scan: its marker code, and where its bytes
// lie (from the 0xFF of its marker; 2 + its length field).
struct segment {
    unsigned m;
    size_t at, n;
};

// The segments from offset 2 to the first start-of-scan or end-of-image
// marker, which goes to *stop where that is not null (a scan's header
// with it).  Fill bytes (0xFF before a marker) are passed over.  False for
// a walk that meets no marker where one must be, or a segment that runs
// past the data.
bool header_segments(const unsigned char *b, size_t n, std::vector<segment> *segs,
                     jpeg_segment *stop)
{
    if (n < 4 || b[0] != 0xFF || b[1] != 0xD8)
        return false;
    size_t p = 2;
    jpeg_segment seg;
    while (jpeg_next_segment(b, n, &p, &seg)) {
        if (seg.marker == 0xDA || seg.marker == 0xD9) {
            if (stop)
                *stop = seg;
            return true;
        }
        segs->push_back({seg.marker, seg.at, seg.end - seg.at});
    }
    return false;
}

// The sides the first frame header (SOF0..SOF15 but DHT (C4), JPG (C8)
// and DAC (CC)) of the segments declares: height and width after its
// precision byte.
bool frame_size(const unsigned char *b, const std::vector<segment> &segs, uint64_t *width,
                uint64_t *height)
{
    for (const segment &s : segs)
        if (s.m >= 0xC0 && s.m <= 0xCF && s.m != 0xC4 && s.m != 0xC8 && s.m != 0xCC && s.n >= 9) {
            *height = jpeg_be16(b + s.at + 5);
            *width = jpeg_be16(b + s.at + 7);
            return true;
        }
    return false;
}

bool is_meta(unsigned m)
{
    return (m >= 0xE0 && m <= 0xEF) || m == 0xFE;
}

bool has_id(const unsigned char *b, const segment &s, unsigned m, const char *id, size_t id_len)
{
    return s.m == m && s.n >= 4 + id_len && memcmp(b + s.at + 4, id, id_len) == 0;
}

bool is_jfif(const unsigned char *b, const segment &s)
{
    return has_id(b, s, 0xE0, "JFIF\0", 5);
}

bool is_adobe(const unsigned char *b, const segment &s)
{
    return has_id(b, s, 0xEE, "Adobe", 5);
}

bool is_exif(const unsigned char *b, const segment &s)
{
    return has_id(b, s, 0xE1, "Exif\0\0", 6);
}

bool is_xmp(const unsigned char *b, const segment &s)
{
    return xmp_is_packet(b + s.at, s.n);
}

// APP2 "MPF\0": offsets of further pictures stored after the main one's
// end, which a file with new scans has no more.
bool is_mpf(const unsigned char *b, const segment &s)
{
    return has_id(b, s, 0xE2, "MPF\0", 4);
}

bool transposes(pix_placement p)
{
    return p == PIX_TURN_90 || p == PIX_TURN_270 || p == PIX_TRANSPOSE || p == PIX_TRANSVERSE;
}

// A JFIF segment with its pixel densities swapped, for a picture whose
// sides are: FF E0, length, "JFIF\0", version (2), units (1), X density
// (2), Y density (2), ...
std::string jfif_turned(const unsigned char *seg, size_t n)
{
    std::string s((const char *)seg, n);
    if (n >= 16) {
        std::swap(s[12], s[14]);
        std::swap(s[13], s[15]);
    }
    return s;
}

// The EXIF segment edited by the plan for a result of width x height.
std::string exif_turned(const unsigned char *seg, size_t n, const meta_plan &plan, int width,
                        int height)
{
    exif_changes c = {};
    c.orientation = plan.orientation;
    if (plan.resized) {
        c.width = width;
        c.height = height;
    }
    c.thumbnail = plan.drop_thumb ? EXIF_THUMB_DROP : EXIF_THUMB_KEEP;
    std::string thumb;
    size_t at = 0, len = 0;
    if (!plan.drop_thumb && plan.thumb != PIX_AS_IS) {
        c.thumbnail = EXIF_THUMB_DROP;
        if (exif_thumbnail(seg, n, &at, &len) &&
            dct_turn(seg + at, len, plan.thumb, &thumb)) {
            uint64_t tw = 0, th = 0;
            c.thumbnail = EXIF_THUMB_REPLACE;
            c.thumb = (const unsigned char *)thumb.data();
            c.thumb_length = thumb.size();
            if (declared_size(c.thumb, c.thumb_length, FORMAT_JPEG, &tw, &th)) {
                c.thumb_width = (int)tw;
                c.thumb_height = (int)th;
            }
        }
    }
    unsigned char *out = nullptr;
    size_t out_n = 0;
    // A block that cannot be read is kept as it is, unless it had to say
    // Orientation 1: left as it was, it would turn the upright picture
    // again in every reader that can read it.
    if (!exif_edit(seg, n, &c, &out, &out_n))
        return plan.orientation ? std::string() : std::string((const char *)seg, n);
    std::string s((const char *)out, out_n);
    free(out);
    return s;
}

}  // namespace

bool declared_size(const unsigned char *b, size_t n, int format, uint64_t *width,
                   uint64_t *height)
{
    switch (format) {
    case FORMAT_JPEG: {
        // The first frame header, among the segments read up to where
        // the walk stops.
        std::vector<segment> segs;
        header_segments(b, n, &segs, nullptr);
        return frame_size(b, segs, width, height);
    }
    case FORMAT_PNG:
        // Signature (8), IHDR's length (4) and type (4), width, height.
        if (n < 24 || memcmp(b + 12, "IHDR", 4) != 0)
            return false;
        *width = be32(b + 16);
        *height = be32(b + 20);
        return true;
    case FORMAT_BMP: {
        // File header (14), then the info header's size: 12 for the old
        // core header with 16-bit sides, else 32-bit signed sides, the
        // height negative for rows stored top first.
        if (n < 26)
            return false;
        const uint32_t header = le32(b + 14);
        if (header == 12) {
            *width = (uint32_t)(b[18] | b[19] << 8);
            *height = (uint32_t)(b[20] | b[21] << 8);
            return true;
        }
        const int64_t w = (int32_t)le32(b + 18), h = (int32_t)le32(b + 22);
        if (w <= 0)
            return false;
        *width = (uint64_t)w;
        *height = (uint64_t)(h < 0 ? -h : h);
        return true;
    }
    }
    return false;
}

bool dct_turn(const unsigned char *bytes, size_t length, pix_placement placement,
              std::string *out)
{
    unsigned char *turned = nullptr;
    size_t n = 0;
    if (!jpeg_turn(bytes, length, placement, &turned, &n))
        return false;
    out->assign((const char *)turned, n);
    free(turned);
    return true;
}

namespace {

void append_to(void *context, const void *data, size_t n)
{
    ((std::string *)context)->append((const char *)data, n);
}

}  // namespace

reencode_outcome reencode_like_source(const unsigned char *bytes, size_t length, const char *name,
                                      pix_placement placement, std::string *out,
                                      std::string *message)
{
    jpeg_settings settings;
    if (!jpeg_settings_of(bytes, length, &settings))
        return REENCODE_REFUSED;
    if (transposes(placement))
        jpeg_settings_transposed(&settings);

    // The library's decoder on the bytes read, with its guards and its
    // message; the placed picture is made a strip at a time as the
    // encoder reads it, so that one raster is held.
    input_file in = input_memory(bytes, length);
    in.path = name;
    raster src = {};
    clear_err();
    if (!decode_image(&in, FORMAT_JPEG, &src)) {
        *message = err_text();
        return REENCODE_FAILED;
    }
    placed_rows rows;
    int ok = placed_rows_open(&rows, &src, placement);
    if (ok) {
        out->clear();
        const byte_sink sink = {append_to, out};
        ok = jpeg_write_settings(&rows.rows, &sink, &settings);
    }
    placed_rows_close(&rows);
    free(src.pixels);
    if (!ok) {
        *message = std::string("out of memory: ") + name;
        return REENCODE_FAILED;
    }
    return REENCODE_DONE;
}

bool jpeg_has_meta(const unsigned char *b, size_t n)
{
    std::vector<segment> segs;
    if (!header_segments(b, n, &segs, nullptr))
        return false;
    for (const segment &s : segs)
        if (is_meta(s.m) && !is_jfif(b, s) && !is_adobe(b, s))
            return true;
    return false;
}

// A metadata segment of the source as the result takes it: kept, edited
// or dropped (empty).
struct meta_editor {
    const meta_plan &plan;
    bool fresh;
    int width, height;  // the result's
    bool exif_done;     // the first EXIF segment is the one readers take

    std::string operator()(const unsigned char *b, const segment &s)
    {
        const unsigned char *seg = b + s.at;
        if (is_jfif(b, s))
            return transposes(plan.thumb) ? jfif_turned(seg, s.n) : std::string((const char *)seg, s.n);
        if (is_adobe(b, s))
            return fresh ? std::string() : std::string((const char *)seg, s.n);
        if (plan.strip || (plan.new_scans && is_mpf(b, s)))
            return std::string();
        if (is_exif(b, s) && !exif_done) {
            exif_done = true;
            return exif_turned(seg, s.n, plan, width, height);
        }
        std::string kept((const char *)seg, s.n);
        if (is_xmp(b, s)) {
            // What the EXIF block is made to say, the XMP packet says too,
            // where it can without a change of length.
            xmp_changes c = {};
            c.orientation = plan.orientation;
            if (plan.resized && transposes(plan.thumb)) {
                c.width = width;
                c.height = height;
            }
            xmp_edit((unsigned char *)&kept[0], kept.size(), &c);
        }
        return kept;
    }
};

bool jpeg_with_meta(const unsigned char *r, size_t rn, bool fresh, const unsigned char *src,
                    size_t src_n, const meta_plan &plan, std::string *out)
{
    const char *rc = (const char *)r;
    std::vector<segment> rsegs, ssegs;
    jpeg_segment rstop;
    // A result that is not fresh is its own source.
    if (!header_segments(r, rn, &rsegs, &rstop) ||
        (fresh && !header_segments(src, src_n, &ssegs, nullptr)))
        return false;
    uint64_t w = 0, h = 0;
    frame_size(r, rsegs, &w, &h);
    meta_editor edit = {plan, fresh, (int)w, (int)h, false};

    // Stripped, a picture still shown turned by its Orientation value
    // keeps that value alone, after the JFIF segment where one leads.
    std::string lone_exif;
    if (plan.strip && plan.orientation > 1) {
        unsigned char exif[exif_orientation_segment_size];
        exif_orientation_segment(plan.orientation, exif);
        lone_exif.assign((const char *)exif, sizeof exif);
    }
    const std::vector<segment> &first = fresh ? ssegs : rsegs;
    const unsigned char *first_b = fresh ? src : r;
    const bool jfif_leads = !first.empty() && is_jfif(first_b, first[0]);

    out->assign(rc, 2);
    if (!fresh) {
        // The result's own segments, each where it stands.
        for (size_t k = 0; k < rsegs.size(); k++) {
            if (k == (jfif_leads ? 1 : 0))
                *out += lone_exif;
            const segment &s = rsegs[k];
            if (is_meta(s.m))
                *out += edit(r, s);
            else
                out->append(rc + s.at, s.n);
        }
        if (rsegs.size() <= (jfif_leads ? 1u : 0u))
            *out += lone_exif;
    } else {
        // The source's metadata in place of the fresh file's, which keeps
        // its JFIF segment only where the source has none.
        bool src_jfif = false;
        for (const segment &s : ssegs)
            src_jfif = src_jfif || is_jfif(src, s);
        if (!src_jfif)
            for (const segment &s : rsegs)
                if (is_jfif(r, s)) {
                    out->append(rc + s.at, s.n);
                    break;
                }
        bool placed = false;
        for (const segment &s : ssegs) {
            if (!is_meta(s.m))
                continue;
            if (!placed && !(jfif_leads && is_jfif(src, s))) {
                *out += lone_exif;
                placed = true;
            }
            *out += edit(src, s);
        }
        if (!placed)
            *out += lone_exif;
        for (const segment &s : rsegs)
            if (!is_meta(s.m))
                out->append(rc + s.at, s.n);
    }
    out->append(rc + rstop.at, rn - rstop.at);
    return true;
}

void xmp_follow_orientation(unsigned char *jpeg, size_t length, int orientation)
{
    std::vector<segment> segs;
    if (!header_segments(jpeg, length, &segs, nullptr))
        return;
    xmp_changes c = {};
    c.orientation = orientation;
    for (const segment &s : segs)
        if (is_xmp(jpeg, s))
            xmp_edit(jpeg + s.at, s.n, &c);
}

size_t jpeg_header_length(const unsigned char *b, size_t n)
{
    std::vector<segment> segs;
    jpeg_segment stop;
    if (!header_segments(b, n, &segs, &stop))
        return n;
    // The marker that ends them, and the header of the scan it starts.
    return stop.end;
}
