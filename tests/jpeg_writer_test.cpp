// The JPEG encoder against stb_image_write's own: the same bytes for every
// picture, with each kernel this processor runs, whether the rows come
// straight from the raster or through a strip that is overwritten between
// calls.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "codec.h"
#include "jpeg_writer.h"
#include "kernel_masks.h"

using namespace quilm;

namespace {

typedef std::vector<unsigned char> bytes;

struct raster {
    int w, h;
    bytes px;
};

enum content { FLAT, GRADIENT, NOISE, ALPHA, EDGES, CHECKER };

const char *const content_names[] = {"flat", "gradient", "noise", "alpha", "edges", "checker"};

// Pixels of a kind that each stress a different part of the coder: one
// colour (all AC zero, long runs), smooth ramps, random bytes (large
// coefficients, many 0xFF bytes to stuff), random alpha over a ramp (which
// must not change a byte), hard-edged stripes with noise on top, and a
// faint one-pixel checkerboard, whose few high frequencies come after long
// runs of zeros.
raster make_raster(int w, int h, content kind)
{
    raster r{w, h, bytes((size_t)w * h * 4)};
    uint32_t seed = (uint32_t)w * 7919u + (uint32_t)h * 104729u + (uint32_t)kind;
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            unsigned char *p = &r.px[((size_t)y * w + x) * 4];
            seed = seed * 1664525u + 1013904223u;
            unsigned noise = seed >> 24;
            switch (kind) {
            case FLAT:
                p[0] = 200, p[1] = 30, p[2] = 90, p[3] = 255;
                break;
            case CHECKER:
                p[0] = p[1] = p[2] = (x + y) & 1 ? 123 : 117;
                p[3] = 255;
                break;
            case GRADIENT:
            case ALPHA:
                p[0] = (unsigned char)(x * 255 / (w > 1 ? w - 1 : 1));
                p[1] = (unsigned char)(y * 255 / (h > 1 ? h - 1 : 1));
                p[2] = (unsigned char)((x + 2 * y) * 3);
                p[3] = kind == ALPHA ? (unsigned char)noise : 255;
                break;
            case NOISE:
                memcpy(p, &seed, 4);
                break;
            case EDGES: {
                bool on = ((x / 3) ^ (y / 5)) & 1;
                int n = (int)(noise & 15) - 8;
                p[0] = (unsigned char)(on ? 250 + n / 4 : 5 + (n & 7));
                p[1] = (unsigned char)(on ? 128 + n : x & 255);
                p[2] = (unsigned char)(on ? 0 : 255 - (y & 127));
                p[3] = 255;
                break;
            }
            }
        }
    }
    return r;
}

// Rows as pointers into the raster.
const unsigned char *rows_in_place(const row_source *src, int y, int)
{
    const raster *r = (const raster *)src->state;
    return r->px.data() + (size_t)y * r->w * 4;
}

// Rows copied into a strip of exactly the rows asked for, overwritten with
// junk first, so that nothing but the current call's rows can be read;
// each request is checked against the row source's terms.
struct strip_rows {
    const raster *r;
    bytes strip;
    int calls, bad_calls;
    int next_row, out_of_order;
};

const unsigned char *rows_in_strip(const row_source *src, int y, int n)
{
    strip_rows *s = (strip_rows *)src->state;
    s->calls++;
    if (y != s->next_row)
        s->out_of_order++;
    s->next_row = y + n;
    if (y < 0 || n < 1 || n > row_source_max_rows || y + n > s->r->h) {
        s->bad_calls++;
        y = 0, n = 1;
    }
    std::fill(s->strip.begin(), s->strip.end(), (unsigned char)(0xA5 + s->calls));
    s->strip.resize((size_t)n * s->r->w * 4);
    s->strip.shrink_to_fit();
    memcpy(s->strip.data(), s->r->px.data() + (size_t)y * s->r->w * 4, s->strip.size());
    return s->strip.data();
}

void append(void *context, const void *data, size_t n)
{
    bytes *b = (bytes *)context;
    b->insert(b->end(), (const unsigned char *)data, (const unsigned char *)data + n);
}

bytes stb_jpeg(const raster &r)
{
    bytes out;
    byte_sink sink{append, &out};
    EXPECT_TRUE(stb_write_jpg(&sink, r.w, r.h, r.px.data()));
    return out;
}

bytes our_jpeg(const raster &r, bool strip)
{
    bytes out;
    byte_sink sink{append, &out};
    strip_rows s{&r, {}, 0, 0, 0, 0};
    row_source src{r.w, r.h, strip ? rows_in_strip : rows_in_place,
                   strip ? (const void *)&s : (const void *)&r};
    EXPECT_EQ(jpeg_write(&src, &sink), 1);
    EXPECT_EQ(s.bad_calls, 0);
    return out;
}

// The offset of the first byte that differs, for the failure message.
std::string first_difference(const bytes &a, const bytes &b)
{
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        i++;
    return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
           ", first difference at " + std::to_string(i);
}

void expect_same_as_stb(const raster &r, const std::string &what)
{
    const bytes want = stb_jpeg(r);
    for_each_kernel_mask([&](unsigned k) {
        for (bool strip : {false, true}) {
            const bytes got = our_jpeg(r, strip);
            EXPECT_TRUE(got == want) << what << ", " << mask_name(k) << (strip ? ", strip" : "")
                                     << ": " << first_difference(got, want);
        }
    });
}

TEST(JpegWriter, SameBytesAsStbAcrossBlockEdges)
{
    // Sides around the 8-pixel block, the 8 rows asked for at a time and
    // the groups of 4 and 8 blocks the kernels code side by side.
    const int sides[] = {1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 71};
    for (int w : sides)
        for (int h : sides)
            for (content kind : {GRADIENT, NOISE})
                expect_same_as_stb(make_raster(w, h, kind), std::to_string(w) + "x" +
                                   std::to_string(h) + " " + content_names[kind]);
}

TEST(JpegWriter, SameBytesAsStbForEachContent)
{
    const struct {
        int w, h;
    } sizes[] = {{1, 1}, {13, 11}, {40, 24}, {257, 131}};
    for (auto s : sizes)
        for (content kind : {FLAT, GRADIENT, NOISE, ALPHA, EDGES, CHECKER})
            expect_same_as_stb(make_raster(s.w, s.h, kind), std::to_string(s.w) + "x" +
                               std::to_string(s.h) + " " + content_names[kind]);
}

TEST(JpegWriter, SameBytesAsStbAtTheLargestSides)
{
    expect_same_as_stb(make_raster(65535, 3, EDGES), "65535x3");
    expect_same_as_stb(make_raster(2, 65535, NOISE), "2x65535");
}

TEST(JpegWriter, AlphaChangesNoByte)
{
    raster opaque = make_raster(37, 29, GRADIENT), translucent = make_raster(37, 29, ALPHA);
    for_each_kernel_mask([&](unsigned k) {
        EXPECT_TRUE(our_jpeg(opaque, true) == our_jpeg(translucent, true)) << mask_name(k);
    });
}

// What the sink was handed, piece by piece.
struct pieces {
    bytes all;
    std::vector<size_t> sizes;
};

void record(void *context, const void *data, size_t n)
{
    pieces *p = (pieces *)context;
    p->sizes.push_back(n);
    append(&p->all, data, n);
}

TEST(JpegWriter, WritesInLargePieces)
{
    // Random pixels come to several megabytes of file.
    raster r = make_raster(1500, 1000, NOISE);
    for_each_kernel_mask([&](unsigned k) {
        pieces p;
        byte_sink sink{record, &p};
        row_source src{r.w, r.h, rows_in_place, &r};
        ASSERT_EQ(jpeg_write(&src, &sink), 1);
        ASSERT_GT(p.sizes.size(), 2u);
        for (size_t i = 0; i + 1 < p.sizes.size(); i++)
            EXPECT_GE(p.sizes[i], (size_t)256 * 1024) << "piece " << i << ", " << mask_name(k);
        EXPECT_TRUE(p.all == stb_jpeg(r)) << mask_name(k);
    });
}

TEST(JpegWriter, AsksForEachRowOnceTopToBottom)
{
    // A turned picture is costly to hand out, so no row twice.
    raster r = make_raster(20, 45, GRADIENT);
    bytes out;
    byte_sink sink{append, &out};
    strip_rows s{&r, {}, 0, 0, 0, 0};
    row_source src{r.w, r.h, rows_in_strip, &s};
    ASSERT_EQ(jpeg_write(&src, &sink), 1);
    EXPECT_EQ(s.bad_calls, 0);
    EXPECT_EQ(s.out_of_order, 0);
    EXPECT_EQ(s.next_row, r.h);
    EXPECT_TRUE(out == stb_jpeg(r));
}

}  // namespace
