// Our PNG writer against stb_image_write's, byte for byte.
#include <gtest/gtest.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "kernel_masks.h"
#include "png_writer.h"
#include "transform.h"

using namespace quilm;

namespace {

// The output in memory as in a file: writes go at the end, and a patch
// overwrites bytes already there.  Every call is kept.
struct memory_file {
    fx::bytes b;
    std::vector<size_t> writes;                      // their sizes
    std::vector<std::pair<size_t, size_t>> patches;  // offset and size
    size_t before_patches = 0;                       // the size at the first patch
};

void append(void *context, const void *data, size_t n)
{
    memory_file *f = (memory_file *)context;
    f->b.insert(f->b.end(), (const unsigned char *)data, (const unsigned char *)data + n);
    f->writes.push_back(n);
}

void overwrite(void *context, size_t offset, const void *data, size_t n)
{
    memory_file *f = (memory_file *)context;
    if (f->patches.empty())
        f->before_patches = f->b.size();
    f->patches.push_back({offset, n});
    ASSERT_LE(offset + n, f->b.size()) << "a patch past the end";
    memcpy(f->b.data() + offset, data, n);
}

// A sink over f, patching or not.
byte_sink sink_of(memory_file *f, bool patching = true)
{
    byte_sink out = {append, f};
    if (patching)
        out.patch = overwrite;
    return out;
}

// Rows copied into a strip of the source's own on every call, so that a
// row the writer keeps a pointer to is overwritten by the next call.
struct copied_rows {
    row_source rows;
    const fx::image *img;
    std::vector<unsigned char> strip;
    int calls;
};

const unsigned char *copied_strip(const row_source *src, int y, int n)
{
    copied_rows *c = (copied_rows *)src->state;
    EXPECT_TRUE(y >= 0 && n >= 1 && n <= row_source_max_rows && y + n <= src->height) << y << " " << n;
    const size_t row = (size_t)src->width * 4;
    c->strip.assign(row * row_source_max_rows, 0xA5);
    memcpy(c->strip.data(), c->img->px.data() + row * y, row * n);
    c->calls++;
    return c->strip.data();
}

fx::bytes copied(const fx::image &img, memory_file *f, bool patching = true)
{
    copied_rows c;
    c.rows = {img.w, img.h, copied_strip, &c};
    c.img = &img;
    c.calls = 0;
    const byte_sink out = sink_of(f, patching);
    EXPECT_EQ(png_write(&c.rows, &out), 1);
    return f->b;
}

fx::bytes copied(const fx::image &img)
{
    memory_file f;
    return copied(img, &f);
}

// Through the library's own rows of a raster placed as asked.
fx::bytes placed(const fx::image &img, pix_placement how)
{
    raster r = {img.w, img.h, const_cast<unsigned char *>(img.px.data())};
    placed_rows rows;
    EXPECT_EQ(placed_rows_open(&rows, &r, how), 1);
    memory_file f;
    const byte_sink out = sink_of(&f);
    EXPECT_EQ(png_write(&rows.rows, &out), 1);
    placed_rows_close(&rows);
    return f.b;
}

uint32_t be32(const fx::bytes &b, size_t at)
{
    return (uint32_t)b[at] << 24 | (uint32_t)b[at + 1] << 16 | (uint32_t)b[at + 2] << 8 | b[at + 3];
}

// Well-mixed bytes from a counter.
uint32_t mix(uint64_t k)
{
    k = (k ^ (k >> 30)) * 0xbf58476d1ce4e5b9ull;
    k = (k ^ (k >> 27)) * 0x94d049bb133111ebull;
    return (uint32_t)((k ^ (k >> 31)) >> 16);
}

using painter = std::function<void(int x, int y, unsigned char *px)>;

fx::image paint(int w, int h, const painter &f)
{
    fx::image img;
    img.w = w;
    img.h = h;
    img.px.assign((size_t)w * h * 4, 0);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            f(x, y, img.at(x, y));
    return img;
}

void flat(int, int, unsigned char *p)
{
    p[0] = 200, p[1] = 30, p[2] = 7, p[3] = 255;
}

void noise(int x, int y, unsigned char *p)
{
    uint32_t v = mix((uint64_t)y << 32 | (unsigned)x);
    memcpy(p, &v, 4);
}

// Gradients, blocks with hard edges, a disc, and noise in every pixel.
void photo(int x, int y, unsigned char *p)
{
    int n = (int)(mix((uint64_t)y << 32 | (unsigned)x) & 15) - 8;
    int area = ((x / 41) * 7 + (y / 29) * 13) % 5;
    bool disc = (x - 90) * (x - 90) + (y - 80) * (y - 80) < 60 * 60;
    for (int k = 0; k < 3; k++) {
        int v = x + y * (k + 1) + area * 24 * (k + 1) % 97 + (disc ? 60 * (k - 1) : 0) + n;
        p[k] = (unsigned char)(v < 0 ? 0 : v > 255 ? 255 : v);
    }
    p[3] = 255;
}

// Transparency that varies, colour with a little noise.
void alpha(int x, int y, unsigned char *p)
{
    p[0] = (unsigned char)x, p[1] = (unsigned char)y, p[2] = (unsigned char)(mix(x * 31 + y) & 3);
    p[3] = (unsigned char)(x * y);
}

// Each row favours another filter: none (values far apart), sub (a ramp
// along the row), up (a copy of the row above plus a constant), average
// and Paeth (smooth in both directions), in turn.
void filters(int x, int y, unsigned char *p)
{
    unsigned v;
    switch (y % 5) {
    case 0: v = (x * 37) & 255 ? 0 : 255; break;
    case 1: v = x * 3; break;
    case 2: v = (x * 3) + 9; break;
    case 3: v = (x + y) * 2; break;
    default: v = x * y; break;
    }
    p[0] = (unsigned char)v, p[1] = (unsigned char)(v + 1), p[2] = (unsigned char)(v * 2);
    p[3] = (unsigned char)(y % 5 == 4 ? x : 255);
}

struct kind {
    const char *name;
    void (*f)(int, int, unsigned char *);
};
const kind kinds[] = {{"flat", flat}, {"noise", noise}, {"photo", photo}, {"alpha", alpha}, {"filters", filters}};

TEST(PngWriter, SameBytesAsTheCodecsOnSmallPictures)
{
    // Sides around a pixel, the 16-byte steps of the filters and a strip.
    const int sides[] = {1, 2, 3, 4, 5, 15, 16, 17, 33};
    for (const kind &k : kinds)
        for (int w : sides)
            for (int h : sides) {
                fx::image img = paint(w, h, k.f);
                const fx::bytes want = fx::png_bytes(img);
                for_each_kernel_mask([&](unsigned m) {
                    EXPECT_EQ(copied(img), want) << k.name << " " << w << "x" << h << ", " << mask_name(m);
                });
            }
}

// Row y made so that filter y % 5 leaves small random residues, which no
// other filter does: stb chooses each filter in turn, and the residues
// are random enough for the rows to be stored, filter bytes and all.
fx::image filter_rows(int w, int h)
{
    fx::image img = paint(w, h, [](int, int, unsigned char *) {});
    const int row = w * 4;
    for (int y = 0; y < h; y++) {
        unsigned char *z = img.at(0, y), *up = y ? img.at(0, y - 1) : nullptr;
        for (int i = 0; i < row; i++) {
            int a = i >= 4 ? z[i - 4] : 0, b = up ? up[i] : 0, c = up && i >= 4 ? up[i - 4] : 0;
            int pred = 0;
            switch (y % 5) {
            case 1: pred = a; break;
            case 2: pred = b; break;
            case 3: pred = (a + b) >> 1; break;
            case 4: {
                int pa = abs(b - c), pb = abs(a - c), pc = abs(a + b - 2 * c);
                pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                break;
            }
            }
            z[i] = (unsigned char)(pred + (int)(mix((uint64_t)y * row + i) % 61) - 30);
        }
    }
    return img;
}

TEST(PngWriter, EveryFilterIsChosen)
{
    const int w = 60, h = 25;
    fx::image img = filter_rows(w, h);
    fx::bytes png = copied(img);
    ASSERT_EQ(png, fx::png_bytes(img));
    // Stored: the filtered rows are the blocks' contents.
    const size_t filtered = (size_t)(4 * w + 1) * h;
    ASSERT_EQ(be32(png, 33), 2 + filtered + 5 + 4);
    for (int y = 0; y < h; y++)
        EXPECT_EQ(png[41 + 2 + 5 + (size_t)y * (4 * w + 1)], y % 5) << "row " << y;
}

TEST(PngWriter, SameBytesOnLargePictures)
{
    // Megabytes of filtered rows: the window slides and buckets drop their
    // older halves many times over; runs of 258; rows longer than the
    // filtered bytes made at a time; noise that deflate makes larger,
    // stored in several blocks instead; and all of them with every variant
    // of the kernels.
    const struct {
        int w, h;
        kind k;
    } cases[] = {
        {700, 500, {"photo", photo}},
        {1000, 300, {"flat", flat}},
        {300, 400, {"alpha", alpha}},
        {40000, 4, {"photo", photo}},
        {181, 181, {"noise", noise}},
    };
    for (auto &c : cases) {
        fx::image img = paint(c.w, c.h, c.k.f);
        fx::bytes want = fx::png_bytes(img);
        for_each_kernel_mask([&](unsigned m) { EXPECT_EQ(copied(img), want) << c.k.name << ", " << mask_name(m); });
    }
}

TEST(PngWriter, StoredBlocksWhenDeflateIsLarger)
{
    // 2 + 5 bytes a block of at most 32,767 + 4 of Adler-32 around the
    // filtered rows, and the same bytes as stb.
    // One block exactly (217 * 151 = 32,767 bytes), and five.
    const int sides[][2] = {{54, 151}, {90, 91}, {181, 181}};
    for (auto &s : sides) {
        fx::image img = paint(s[0], s[1], noise);
        fx::bytes png = copied(img);
        ASSERT_EQ(png, fx::png_bytes(img)) << s[0] << "x" << s[1];
        uint32_t filtered = (uint32_t)(s[0] * 4 + 1) * s[1];
        uint32_t blocks = (filtered + 32766) / 32767;
        EXPECT_EQ(be32(png, 33), 2 + filtered + 5 * blocks + 4) << s[0] << "x" << s[1];
    }
}

TEST(PngWriter, MatchesAtTheEdgeOfTheWindow)
{
    // Rows of noise that come again every r rows, r * (4w + 1) bytes of
    // filtered data back: 32,766 and 32,767 are within reach of a match,
    // and the repeats compress; 32,769 is not, and the noise is stored.
    const int shapes[][2] = {{32, 254}, {54, 151}, {8, 993}};
    for (auto &s : shapes) {
        const int w = s[0], r = s[1], h = 2 * r + 7, distance = r * (4 * w + 1);
        fx::image img = paint(w, h, [r](int x, int y, unsigned char *p) { noise(x, y % r, p); });
        fx::bytes png = copied(img);
        EXPECT_EQ(png, fx::png_bytes(img)) << "distance " << distance;
        const uint32_t filtered = (uint32_t)(4 * w + 1) * h, blocks = (filtered + 32766) / 32767;
        EXPECT_EQ(be32(png, 33) == 2 + filtered + 5 * blocks + 4, distance > 32767) << "distance " << distance;
    }
}

TEST(PngWriter, PlacedRowsOfTheLibrary)
{
    fx::image img = paint(150, 97, photo);
    EXPECT_EQ(placed(img, PIX_AS_IS), fx::png_bytes(img));
    EXPECT_EQ(placed(img, PIX_TURN_90), fx::png_bytes(fx::place(img, fx::TURN90)));
    EXPECT_EQ(placed(img, PIX_TRANSVERSE), fx::png_bytes(fx::place(img, fx::TRANSVERSE)));
}

// The zlib stream's size when the filtered rows are stored.
uint32_t stored_size(int w, int h)
{
    const uint32_t filtered = (uint32_t)(4 * w + 1) * h;
    return 2 + filtered + 5 * ((filtered + 32766) / 32767) + 4;
}

// Noise after the first `flat` pixels of one colour, which deflate makes
// almost nothing of.
fx::image flat_then_noise(int w, int h, int flat)
{
    return paint(w, h, [w, flat](int x, int y, unsigned char *p) {
        const int i = y * w + x;
        const uint32_t v = i < flat ? 0x11223344u : mix((uint64_t)i);
        memcpy(p, &v, 4);
    });
}

TEST(PngWriter, StreamGoesOutInPiecesOfAMegabyte)
{
    // Streams of megabytes, out a buffer at a time with IDAT's length
    // patched in at the end; or, where deflate loses, stored blocks
    // written over what went out.  On 1000 x 1000 pixels the flat pixels
    // in front of the noise decide: with 51,995 deflate wins by 3 bytes;
    // with one fewer it loses only in its last bytes, once the stream is
    // complete; with none it loses three megabytes in.  A sink that cannot
    // patch gets the same bytes, a deflate stream in one piece.  The
    // kernels' variants, which make the same stream whatever the sink,
    // are each run on the first.
    const struct {
        const char *what;
        fx::image img;
        bool stored;
    } cases[] = {
        {"noise, every fourth row again",
         paint(1600, 1200, [](int x, int y, unsigned char *p) { noise(x, y - (y % 4 == 3), p); }), false},
        {"deflate wins by 3 bytes", flat_then_noise(1000, 1000, 51995), false},
        {"deflate loses at its end", flat_then_noise(1000, 1000, 51994), true},
        {"deflate loses on the way", flat_then_noise(1000, 1000, 0), true},
    };
    for (auto &c : cases) {
        const fx::bytes want = fx::png_bytes(c.img);
        EXPECT_EQ(be32(want, 33) == stored_size(c.img.w, c.img.h), c.stored) << c.what;
        auto streamed = [&](unsigned m) {
            memory_file f;
            ASSERT_EQ(copied(c.img, &f), want) << c.what << ", " << mask_name(m);
            EXPECT_GE(f.writes.size(), 4u) << c.what;
            for (size_t n : f.writes)
                EXPECT_LE(n, ((size_t)1 << 20) + 64) << c.what;
            if (!c.stored) {
                EXPECT_EQ(f.patches, (std::vector<std::pair<size_t, size_t>>{{33, 4}})) << c.what;
                return;
            }
            // Stored blocks from the file's first byte, over all of the
            // three megabytes that went out, and on after them.
            size_t end = 0;
            for (auto &p : f.patches) {
                EXPECT_EQ(p.first, end) << c.what;
                end = p.first + p.second;
            }
            EXPECT_EQ(end, f.before_patches) << c.what;
            EXPECT_GT(end, 3000000u) << c.what;
        };
        if (&c == cases)
            for_each_kernel_mask(streamed);
        else
            streamed(CPU_ALL);
        memory_file whole;
        EXPECT_EQ(copied(c.img, &whole, false), want) << c.what << ", not patching";
        if (!c.stored) {
            EXPECT_EQ(whole.writes.size(), 1u) << c.what;
        }
    }
}

}  // namespace
