// The JPEG decoder of our own against stb_image on the same bytes: every
// file it takes decodes to stb's very pixels, and every file where stb
// would do something odd, or that is damaged or cut short, it leaves to
// stb.  Files come from stb's writer, from cjpeg and jpegtran where they
// are installed, and from known coefficients; each kernel variant is
// checked against the plain one.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "codec.h"
#include "fixtures.h"
#include "jpeg_coefs.h"
#include "jpeg_decoder.h"
#include "jpeg_files.h"
#include "jpeg_idct.h"
#include "kernel_masks.h"
#include "kernels.h"

using namespace quilm;

namespace {

// The values index the names in name() and enter the seed in picture(), and FilesOfCjpeg casts 0
// to 2 to them, so their order and numbering matter.
enum content { SMOOTH, NOISE, EDGES };

// Smooth ramps, random bytes (large coefficients, many 0xFF bytes to
// stuff), and hard-edged areas of saturated colours (which the IDCT and
// the colour conversion clamp).
fx::image picture(int w, int h, content kind)
{
    fx::image img = fx::solid(w, h, 0, 0, 0);
    // The seed depends on the size and kind alone, so a failing picture comes out the same on
    // every run.
    uint32_t seed = (uint32_t)(w * 7919 + h * 104729 + kind);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            unsigned char *p = img.at(x, y);
            // The generator steps for every pixel and wraps in 32 bits. Its lowest byte repeats
            // soonest, so the noise takes the three bytes above it.
            seed = seed * 1664525u + 1013904223u;
            switch (kind) {
            case SMOOTH:
                // The ramp runs from 30 to 220. The test on w avoids dividing by zero in a picture
                // one pixel wide, and the next line does the same for h.
                p[0] = (unsigned char)(30 + 190 * x / (w > 1 ? w - 1 : 1));
                p[1] = (unsigned char)(30 + 190 * y / (h > 1 ? h - 1 : 1));
                // This wraps past 255 in the larger sizes: at 128,66 the sum is 260 and the byte
                // 4, which puts a hard step into the smooth picture.
                p[2] = (unsigned char)(x + 2 * y);
                break;
            case NOISE:
                p[0] = (unsigned char)(seed >> 8);
                p[1] = (unsigned char)(seed >> 16);
                p[2] = (unsigned char)(seed >> 24);
                break;
            case EDGES: {
                static const unsigned char colours[4][3] = {{255, 0, 0}, {0, 0, 255}, {255, 255, 255}, {0, 0, 0}};
                // Areas are 5 by 3 pixels, so their edges fall inside the 8x8 blocks. Pixel 7,4
                // has 1 + 1 * 3 = 4, which is colour 0, red.
                memcpy(p, colours[((x / 5) + (y / 3) * 3) % 4], 3);
                break;
            }
            }
        }
    return img;
}

struct size_case {
    int w, h;
};
// Sizes that cut blocks and MCUs every way, and widths long enough for the
// vector loops of every kernel.
const size_case sizes[] = {{1, 1}, {7, 9}, {17, 33}, {16, 16}, {33, 8}, {64, 48}, {129, 67}};

std::string name(const size_case &s, content kind)
{
    static const char *const kinds[] = {"smooth", "noise", "edges"};
    return std::to_string(s.w) + "x" + std::to_string(s.h) + " " + kinds[kind];
}

// Takes the file and decodes it to stb's pixels.
void expect_taken(const fx::bytes &f, const std::string &what)
{
    raster r = {};
    // If the decoder refuses the file there are no pixels to compare, so the ASSERT returns here.
    ASSERT_EQ(jpeg_decode(f.data(), f.size(), &r), 1) << what;
    int w = 0, h = 0;
    const char *reason = nullptr;
    unsigned char *px = stb_decode_memory(f.data(), f.size(), &w, &h, &reason);
    ASSERT_NE(px, nullptr) << what << ": stb refuses it (" << reason << ")";
    EXPECT_EQ(r.width, w) << what;
    EXPECT_EQ(r.height, h) << what;
    // The sizes must agree before one index can serve both arrays.
    if (r.width == w && r.height == h) {
        for (size_t i = 0; i < (size_t)w * h * 4; i++)
            if (r.pixels[i] != px[i]) {
                // Byte i belongs to pixel i / 4, whose remainder and quotient by w are its column
                // and row. Only the first difference is reported.
                ADD_FAILURE() << what << ": pixel " << i / 4 % w << "," << i / 4 / w << " channel "
                              << i % 4 << " is " << (int)r.pixels[i] << ", stb's " << (int)px[i];
                break;
            }
    }
    free(px);
    // The decoder's pixels belong to the caller and are freed like stb's.
    free(r.pixels);
}

// Refuses the file, and so does the coefficient reader.
void expect_refused(const fx::bytes &f, const std::string &what)
{
    raster r = {};
    // EXPECT rather than ASSERT, so that the coefficient reader is tried even when the decoder
    // wrongly takes the file.
    EXPECT_EQ(jpeg_decode(f.data(), f.size(), &r), 0) << what;
    // A refusal must leave no pixels behind, since a caller turning to stb would have no reason to
    // free them.
    EXPECT_EQ(r.pixels, nullptr) << what;
    free(r.pixels);
    jpeg_coefs c;
    EXPECT_EQ(jpeg_read_coefs(f.data(), f.size(), &c), 0) << what;
    jpeg_coefs_release(&c);
}

// Either refuses the file or decodes it to stb's pixels.
void expect_refused_or_same(const fx::bytes &f, const std::string &what)
{
    raster r = {};
    if (!jpeg_decode(f.data(), f.size(), &r)) {
        EXPECT_EQ(r.pixels, nullptr) << what;
        return;
    }
    // This first decode only shows whether the file is taken. Its pixels are dropped, and
    // expect_taken decodes again to compare them.
    free(r.pixels);
    expect_taken(f, what);
}

// Needs no installed tool, so these 7 * 3 * 2 = 42 files are decoded wherever the tests run.
TEST(JpegDecoder, FilesOfStbsWriter)
{
    // Quality over 90 keeps every colour sample, 90 and under halves
    // them both ways.
    for (const size_case &s : sizes)
        for (content kind : {SMOOTH, NOISE, EDGES})
            for (int quality : {95, 75})
                expect_taken(fx::jpeg_bytes(picture(s.w, s.h, kind), quality),
                             name(s, kind) + " quality " + std::to_string(quality));
}

TEST(JpegDecoder, FilesOfCjpeg)
{
    if (!fx::have_tool("cjpeg"))
        GTEST_SKIP() << "cjpeg not installed";
    // Every sampling stb upsamples its own way (3:1 filters across, down,
    // both; the nearest sample otherwise; luma below chroma too), grey,
    // restarts, optimised tables, progressive scans, and RGB.
    const char *const args[] = {
        "-sample 1x1",  "-sample 2x1",          "-sample 2x2",           "-sample 1x2",
        "-sample 4x1",  "-sample 3x1",          "-sample 1x4",           "-sample 4x2",
        "-sample 1x1,2x2,2x2", "-sample 2x2,1x1,2x1", "-sample 2x1,1x2,1x1", "-grayscale",
        "-restart 1",   "-restart 3B -sample 2x2", "-optimize -sample 2x1", "-quality 100 -sample 1x1",
        "-progressive", "-progressive -sample 1x1", "-progressive -grayscale",
        "-progressive -sample 2x2 -restart 2B", "-progressive -sample 4x2", "-rgb",
    };
    const size_case few[] = {{1, 1}, {7, 9}, {17, 33}, {33, 8}, {129, 67}};
    int n = 0;
    for (const char *a : args)
        for (const size_case &s : few) {
            // The kinds rotate over the files instead of multiplying them. Five sizes per argument
            // string is no multiple of three, so a given size meets another kind with the next
            // string.
            const content kind = (content)(n++ % 3);
            // For -grayscale the input itself is written as a one-channel file, made from the red
            // channel.
            const bool grey = strstr(a, "grayscale") != nullptr;
            const fx::bytes f = fx::cjpeg(picture(s.w, s.h, kind), a, grey);
            ASSERT_FALSE(f.empty()) << a;
            expect_taken(f, name(s, kind) + ", cjpeg " + a);
        }
}

TEST(JpegDecoder, ArithmeticCodingGoesToStb)
{
    if (!fx::have_tool("cjpeg"))
        GTEST_SKIP() << "cjpeg not installed";
    // A truly arithmetic-coded file, where OddFilesGoToStb only changes the marker of a
    // Huffman-coded one.
    const fx::bytes f = fx::cjpeg(picture(17, 9, SMOOTH), "-arithmetic");
    ASSERT_FALSE(f.empty());
    expect_refused(f, "arithmetic coding");
}

TEST(JpegDecoder, FilesOfJpegtran)
{
    if (!fx::have_tool("jpegtran"))
        GTEST_SKIP() << "jpegtran not installed";
    // Qualities 95 and 75 give whole and halved colour, and both sizes leave partly filled MCUs at
    // the right and bottom edges.
    for (const size_case &s : {size_case{17, 33}, size_case{129, 67}})
        for (int quality : {95, 75}) {
            const fx::bytes f = fx::jpeg_bytes(picture(s.w, s.h, NOISE), quality);
            for (const char *a : {"-progressive", "-restart 1", "-optimize -restart 3B", "-grayscale",
                                  "-progressive -restart 1B"}) {
                const fx::bytes t = fx::jpegtran(f, a);
                ASSERT_FALSE(t.empty()) << a;
                expect_taken(t, name(s, NOISE) + " quality " + std::to_string(quality) + ", jpegtran " + a);
            }
        }
}

// A file's segments, and where its scan's data starts.
struct segment_at {
    // The offset at is that of the 0xFF, and length counts the two marker bytes as well, so at +
    // length is where the next segment starts. The second marker byte is m.
    size_t at, length;  // of the marker and its segment, data excluded
    unsigned m;
};

std::vector<segment_at> segments(const fx::bytes &f)
{
    std::vector<segment_at> out;
    // Starts after the two bytes of the start-of-image marker, which has no length field.
    size_t p = 2;
    // Four bytes must be left for the marker and the length. The walk also ends at anything but
    // 0xFF, and knows no fill bytes, so it is meant for files before they are altered that way.
    while (p + 4 <= f.size() && f[p] == 0xFF) {
        const unsigned m = f[p + 1];
        // The length field counts its own two bytes but not the marker's. FF DD 00 04 00 00 has
        // length 4 and takes 6 bytes.
        const size_t len = (size_t)f[p + 2] << 8 | f[p + 3];
        out.push_back({p, len + 2, m});
        // Coded data of no stated length follows the scan header, so there is nothing to step over
        // and the list ends with it.
        if (m == 0xDA)
            break;
        p += len + 2;
    }
    return out;
}

size_t find_segment(const fx::bytes &f, unsigned m)
{
    for (const segment_at &s : segments(f))
        if (s.m == m)
            return s.at;
    // The test is marked as failed but goes on with offset 0, since a helper that returns a value
    // cannot ASSERT.
    ADD_FAILURE() << "no marker " << m;
    return 0;
}

fx::bytes insert(fx::bytes f, size_t at, const fx::bytes &what)
{
    // The file is a copy, so calls can be nested and the caller's file stays whole. Offsets found
    // earlier hold only for places before the insertion.
    f.insert(f.begin() + (long)at, what.begin(), what.end());
    return f;
}

fx::bytes without_segment(fx::bytes f, unsigned m)
{
    // Removes the first such segment only: its length field plus the two marker bytes the field
    // leaves out.
    const size_t at = find_segment(f, m), len = (size_t)f[at + 2] << 8 | f[at + 3];
    f.erase(f.begin() + (long)at, f.begin() + (long)(at + 2 + len));
    return f;
}

// The frame header's component ids (and the scan header's) set to these.
fx::bytes with_ids(fx::bytes f, const unsigned char ids[3])
{
    const size_t sof = find_segment(f, 0xC0), sos = find_segment(f, 0xDA);
    for (int i = 0; i < 3; i++) {
        // In the frame header, marker, length, precision, height, width and count take 10 bytes,
        // and each component 3. In the scan header the ids start after 5 bytes and are 2 apart.
        // Both must change together, or the scan would name components the frame lacks.
        f[sof + 10 + 3 * i] = ids[i];
        f[sos + 5 + 2 * i] = ids[i];
    }
    return f;
}

fx::bytes adobe(unsigned transform)
{
    // After the name come a two-byte version and two two-byte flag fields, which makes the
    // transform the twelfth byte. As the cases below use it, 1 stands for YCbCr and 0 for RGB.
    return fx::segment(0xEE, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, (unsigned char)transform});
}

TEST(JpegDecoder, SegmentsStbReadsPast)
{
    const fx::bytes f = fx::jpeg_bytes(picture(33, 17, EDGES), 75);
    const size_t sof = find_segment(f, 0xC0), sos = find_segment(f, 0xDA);
    const fx::bytes com = fx::segment(0xFE, {'h', 'i'}), app = fx::segment(0xE5, {1, 2, 3});
    // Without the JFIF segment an Adobe segment can decide the colours; the cases try it both with
    // and without.
    const fx::bytes no_jfif = without_segment(f, 0xE0);
    // One byte for 8-bit factors in table 0, then 64 factors of 7. Placed after the scan it
    // differs from the table the data was coded with, and the pixels must still be stb's.
    fx::bytes table0(65, 7);
    table0[0] = 0;
    // The writer ends its file with the two-byte end marker, so this is the end of the coded data.
    const size_t eoi = f.size() - 2;
    // Where two places are changed, the later one goes first so that the earlier offset still
    // holds: the fill bytes go in at sos and then at sof. Two insertions at the same offset come
    // out in reverse, APP5 before COM.
    const struct {
        const char *what;
        fx::bytes file;
    } cases[] = {
        {"COM and APP5 after SOI", insert(insert(f, 2, com), 2, app)},
        {"COM before the frame header", insert(f, sof, com)},
        {"APP5 between frame and scan headers", insert(f, sos, app)},
        {"COM and APP5 after the scan", insert(insert(f, eoi, com), eoi, app)},
        {"fill bytes before markers", insert(insert(f, sos, {0xFF, 0xFF}), sof, {0xFF})},
        {"bytes after the end", insert(f, f.size(), {0, 0xFF, 0xD8, 1, 2})},
        {"empty DQT and DHT", insert(f, sos, {0xFF, 0xDB, 0, 2, 0xFF, 0xC4, 0, 2})},
        {"restart interval 0", insert(f, sos, {0xFF, 0xDD, 0, 4, 0, 0})},
        {"a restart interval after the scan", insert(f, eoi, {0xFF, 0xDD, 0, 4, 0, 1})},
        {"a quantisation table after the scan", insert(f, eoi, fx::segment(0xDB, table0))},
        {"Adobe, YCbCr", insert(f, sof, adobe(1))},
        {"Adobe, RGB, with JFIF", insert(f, sof, adobe(0))},
        {"Adobe, RGB, no JFIF", insert(no_jfif, find_segment(no_jfif, 0xC0), adobe(0))},
        {"ids R, G, B", with_ids(f, (const unsigned char *)"RGB")},
        {"ids R, G, X", with_ids(f, (const unsigned char *)"RGX")},
    };
    for (const auto &c : cases)
        expect_taken(c.file, c.what);
}

TEST(JpegDecoder, OddFilesGoToStb)
{
    const fx::bytes f = fx::jpeg_bytes(picture(33, 17, NOISE), 75);
    const size_t sof = find_segment(f, 0xC0), sos = find_segment(f, 0xDA), dht = find_segment(f, 0xC4);
    // The coded data starts after the scan header's marker and its stated length.
    const size_t data = sos + 2 + ((size_t)f[sos + 2] << 8 | f[sos + 3]), eoi = f.size() - 2;
    // Changes one byte in a copy of the file, which leaves f as the base for every case.
    auto set = [](fx::bytes b, size_t at, unsigned v) {
        b[at] = (unsigned char)v;
        return b;
    };
    // A stuffed 0xFF in the data, for two cases.
    size_t stuffed = data;
    // In coded data an 0xFF byte is followed by a stuffed 0, which tells it from a marker. Another
    // 0xFF put before such a pair looks like a fill byte.
    while (stuffed + 1 < eoi && !(f[stuffed] == 0xFF && f[stuffed + 1] == 0))
        stuffed++;
    ASSERT_LT(stuffed + 1, eoi) << "the noise codes no 0xFF";
    // The offsets of set() count from a segment's marker. From sos, 6 is the first component's
    // pair of Huffman tables and 11 the first coefficient of the scan. From sof, 4 is the
    // precision, 9 the component count and 12 the first component's quantisation table. From dht,
    // 4 is the class and number of the first table.
    const struct {
        const char *what;
        fx::bytes file;
    } cases[] = {
        {"no end-of-image marker", fx::head(f, eoi)},
        {"a byte between segments", insert(f, sof, {0})},
        {"an APP segment past the end", insert(fx::head(f, eoi), eoi, {0xFF, 0xE1, 0x10, 0})},
        {"a DNL segment", insert(f, eoi, {0xFF, 0xDC, 0, 4, 0, 17})},
        {"a second frame header", insert(f, eoi, fx::bytes(f.begin() + (long)sof, f.begin() + (long)sos))},
        {"a second scan", insert(f, eoi, fx::bytes(f.begin() + (long)sos, f.end() - 2))},
        {"no scan", insert(fx::head(f, sos), sos, {0xFF, 0xD9})},
        {"an undefined Huffman table", set(f, sos + 6, 0x33)},
        {"an undefined quantisation table", set(f, sof + 12, 2)},
        {"a table class 2", set(f, dht + 4, 0x20)},
        {"arithmetic coding", set(f, sof + 1, 0xC9)},
        {"12-bit samples", set(f, sof + 4, 12)},
        {"4 components", set(f, sof + 9, 4)},
        {"a baseline scan starting past DC", set(f, sos + 5 + 2 * 3, 1)},
        {"a marker in the data", insert(f, data + (eoi - data) / 2, {0xFF, 0xD9})},
        {"a restart marker where none is due", insert(f, data + (eoi - data) / 2, {0xFF, 0xD0})},
        {"a restart marker before the end", insert(f, eoi, {0xFF, 0xD0})},
        {"fill bytes in the data", insert(f, stuffed, {0xFF})},
        // stb reads past them, or not, depending on how far it has read.
        {"fill bytes at the end of the data", insert(f, eoi, {0xFF})},
        {"a byte of data too many", insert(f, eoi, {0x12})},
        {"a stuffed byte of data too many", insert(f, eoi, {0xFF, 0x00})},
    };
    for (const auto &c : cases)
        expect_refused(c.file, c.what);
}

TEST(JpegDecoder, DataLongerThanTheDecodersBuffer)
{
    // The scan's data is read a chunk at a time; these run over several,
    // with and without restart intervals, baseline and progressive.
    const fx::bytes noise = fx::jpeg_bytes(picture(320, 240, NOISE), 95);
    ASSERT_GT(noise.size(), 100000u);
    expect_taken(noise, "320x240 noise");
    // At 2x2 this is 40 by 25 MCUs, so 142 restart markers run through their eight numbers many
    // times over.
    const fx::bytes coefs = fx::jpeg_from_coefs(fx::random_coefs(640, 400, 3, 2, 2, 7, 21));
    ASSERT_GT(coefs.size(), 100000u);
    expect_taken(coefs, "640x400 restart every 7 MCUs");
    if (fx::have_tool("jpegtran"))
        expect_taken(fx::jpegtran(noise, "-progressive"), "320x240 noise, progressive");
}

TEST(JpegDecoder, RestartIntervalsMustBeWhole)
{
    // This is 3 by 3 MCUs, so markers are due before MCUs 2, 4, 6 and 8.
    const fx::bytes f = fx::jpeg_from_coefs(fx::random_coefs(40, 24, 3, 2, 1, 2, 11));
    expect_taken(f, "restart every 2 MCUs");
    size_t rst = find_segment(f, 0xDA);
    // Finds the first restart marker, RST0. Coded 0xFF bytes are followed by 0, so 0xFF with 0xD0
    // to 0xD7 cannot be data. The search has no end test and relies on the interval of 2 to put a
    // marker there.
    while (!(f[rst] == 0xFF && f[rst + 1] >= 0xD0 && f[rst + 1] <= 0xD7))
        rst++;
    fx::bytes lost = f;
    lost.erase(lost.begin() + (long)rst, lost.begin() + (long)rst + 2);
    expect_refused(lost, "a restart marker missing");
    // The extra marker stands right before RST0, so it is out of turn as well as surplus.
    expect_refused(insert(f, rst, {0xFF, 0xD3}), "a restart marker too many");
    expect_refused(insert(f, rst, {0x55}), "a byte before a restart marker");
}

TEST(JpegDecoder, CoefficientsAtTheirLimits)
{
    // Dequantised values that wrap in 16 bits, and an IDCT that saturates,
    // give stb's pixels; a DC value past 16 bits is left to stb.
    fx::coef_picture big = fx::random_coefs(24, 16, 3, 2, 2, 0, 3);
    // Every third factor is the largest possible; the others go up to 62014. A coefficient of 2
    // times 65535 is 131070, which is -2 in 16 bits. Factors above 255 also make jpeg_from_coefs
    // write a 16-bit table.
    for (int i = 0; i < 64; i++)
        big.quant[i] = (uint16_t)(i % 3 == 0 ? 65535 : 200 + 997 * i);
    expect_taken(fx::jpeg_from_coefs(big), "16-bit quantisation factors");
    fx::coef_picture grey = fx::random_coefs(16, 8, 1, 1, 1, 0, 4);
    // The scale is applied as the file is coded, so DC values beyond the 16-bit planes can be
    // written. The two blocks get 30000 and 40000: the coded difference is only 10000, and it is
    // the sum that passes 32767.
    grey.dc_scale = 2;
    grey.planes[0][0] = 15000;
    grey.planes[0][64] = 20000;  // DC 40000
    expect_refused(fx::jpeg_from_coefs(grey), "DC past 16 bits");
    // Twice 16383 is 32766, just inside the range, so the same picture must now be taken.
    grey.planes[0][64] = 16383;
    expect_taken(fx::jpeg_from_coefs(grey), "DC at 32766");
}

TEST(JpegDecoder, DamagedFilesAreRefusedOrDecodedAsStbDoes)
{
    std::vector<fx::bytes> files = {fx::jpeg_bytes(picture(40, 24, NOISE), 75),
                                    fx::jpeg_from_coefs(fx::random_coefs(24, 16, 1, 1, 1, 3, 9))};
    if (fx::have_tool("cjpeg"))
        files.push_back(fx::cjpeg(picture(40, 24, EDGES), "-progressive -sample 2x1"));
    for (const fx::bytes &f : files) {
        // Cut anywhere, the file's end is missing: stb would read past it.
        for (size_t n = 0; n < f.size(); n += 3)
            expect_refused(fx::head(f, n), "cut at " + std::to_string(n));
        uint32_t seed = (uint32_t)f.size();
        // One bit is flipped in each byte after the start marker, in headers, tables and data
        // alike. Some flips still give a valid file, such as one with another quantisation factor,
        // so either outcome is accepted as long as the pixels are stb's.
        for (size_t at = 2; at < f.size(); at++) {
            seed = seed * 1664525u + 1013904223u;
            fx::bytes d = f;
            // The top three bits of the seed choose the bit, 0 to 7.
            d[at] ^= (unsigned char)(1u << (seed >> 29));
            expect_refused_or_same(d, "bit flipped at " + std::to_string(at));
        }
    }
}

// Every kernel variant against the plain one, on inputs that reach their
// edges: coefficients and factors of every size, rows of every length.
TEST(JpegKernels, EveryVariantMatchesThePlainOne)
{
    uint32_t seed = 1;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    alignas(16) int16_t coefs[5][64];
    uint16_t quant[5][64];
    for (int b = 0; b < 5; b++)
        for (int i = 0; i < 64; i++) {
            const unsigned r = next();
            // Block 0 holds only the two extremes, block 1 anything in 16 bits, and the rest -32
            // to 31. The factors on the next line are anything for blocks 0 and 1, 1 to 60 for
            // blocks 2 and 3, and 1 throughout for block 4.
            coefs[b][i] = (int16_t)(b == 0 ? (r % 2 ? 32767 : -32768) : (int)(r % (b == 1 ? 65536 : 64)) - (b == 1 ? 32768 : 32));
            quant[b][i] = (uint16_t)(b < 2 ? next() % 65536 : 1 + next() % (b == 4 ? 1 : 60));
        }
    const int w_max = 70;
    std::vector<unsigned char> y(w_max), cb(w_max), cr(w_max), far(w_max);
    for (int i = 0; i < w_max; i++) {
        y[i] = (unsigned char)next();
        // Extremes of both colour channels meet: at 0, cb is 0 and cr 255, and at 21 both are 255,
        // so the conversion has to clamp.
        cb[i] = (unsigned char)(i % 5 == 0 ? 0 : i % 7 == 0 ? 255 : next());
        cr[i] = (unsigned char)(i % 3 == 0 ? 255 : next());
        far[i] = (unsigned char)next();
    }
    // What one run of all the kernels leaves, joined over the widths, so that two runs compare
    // with one test per kernel.
    struct outputs {
        std::vector<unsigned char> idct, ycc, hv2, h2, v2;
        std::vector<uint64_t> nonzero;
    };
    auto run = [&] {
        // Fetched inside the run, so that it is the table for the mask set just before the call.
        const kernel_table &k = kernels();
        outputs o;
        o.idct.assign(5 * 64, 0);
        jpeg_idct_job jobs[5];
        for (int b = 0; b < 5; b++)
            jobs[b] = {coefs[b], quant[b], &o.idct[b * 64], 8};
        for (int n = 1; n <= 5; n += 2)
            k.jpeg_idct(jobs + 5 - n, n);  // one, three and five at a time
        for (int b = 0; b < 5; b++)
            o.nonzero.push_back(k.jpeg_nonzero(coefs[b]));
        alignas(16) int16_t one[64] = {};
        for (int i = 0; i < 64; i++) {  // each place alone
            one[i] = (int16_t)(i % 2 ? -1 : 1);
            o.nonzero.push_back(k.jpeg_nonzero(one));
            // Cleared again, so that the next call sees a single nonzero coefficient.
            one[i] = 0;
        }
        for (int w = 1; w <= w_max; w++) {
            // The 64 bytes past each row start as 1 and are kept in the outputs. A variant that
            // writes there differently from the plain one fails, as does one with a wrong pixel.
            std::vector<unsigned char> rgba(4 * w + 64, 1), up(2 * w + 64, 1), v(w + 64, 1);
            k.jpeg_ycc_rgba(rgba.data(), y.data(), cb.data(), cr.data(), w);
            k.jpeg_up_hv2(up.data(), y.data(), far.data(), w);
            o.ycc.insert(o.ycc.end(), rgba.begin(), rgba.end());
            o.hv2.insert(o.hv2.end(), up.begin(), up.end());
            // Refilled, so that bytes past the row left by the previous kernel cannot pass for
            // this one's.
            up.assign(up.size(), 1);
            k.jpeg_up_h2(up.data(), cb.data(), w);
            o.h2.insert(o.h2.end(), up.begin(), up.end());
            k.jpeg_up_v2(v.data(), cr.data(), far.data(), w);
            o.v2.insert(o.v2.end(), v.begin(), v.end());
        }
        return o;
    };
    // Mask 0 leaves the plain kernels. The call returns the mask that was in force, which is set
    // again at the end because the choice is shared with the tests that follow.
    const unsigned before = kernels_restrict(0);
    const outputs plain = run();
    for (unsigned mask : kernel_masks()) {
        kernels_restrict(mask);
        const outputs o = run();
        EXPECT_EQ(o.idct, plain.idct) << "mask " << mask;
        EXPECT_EQ(o.ycc, plain.ycc) << "mask " << mask;
        EXPECT_EQ(o.hv2, plain.hv2) << "mask " << mask;
        EXPECT_EQ(o.h2, plain.h2) << "mask " << mask;
        EXPECT_EQ(o.v2, plain.v2) << "mask " << mask;
        EXPECT_EQ(o.nonzero, plain.nonzero) << "mask " << mask;
    }
    kernels_restrict(before);
}

// The kernels in use within whole decodes, where the decoder chooses the row lengths and block
// groups rather than the test.
TEST(JpegKernels, EveryVariantDecodesStbsPixels)
{
    std::vector<std::pair<std::string, fx::bytes>> files = {
        {"4:4:4", fx::jpeg_bytes(picture(129, 67, NOISE), 95)},
        {"4:2:0", fx::jpeg_bytes(picture(129, 67, EDGES), 75)},
    };
    if (fx::have_tool("cjpeg"))
        for (const char *a : {"-sample 2x1", "-sample 1x2", "-sample 4x1", "-grayscale", "-progressive", "-rgb"})
            files.push_back({a, fx::cjpeg(picture(129, 67, NOISE), a, strstr(a, "gray") != nullptr)});
    const unsigned before = kernels_restrict(0);
    for (unsigned mask : kernel_masks()) {
        kernels_restrict(mask);
        for (const auto &f : files)
            expect_taken(f.second, f.first + ", mask " + std::to_string(mask));
    }
    // Reached even after a failure, because the ASSERTs in expect_taken leave only that function.
    kernels_restrict(before);
}

}  // namespace
