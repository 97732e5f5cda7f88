// DCT-domain turns against jpegtran -perfect: both results decoded by
// djpeg must give the same pixels, and jpeg_turn must refuse exactly
// where jpegtran -perfect does.  Sources are made here by cjpeg from
// pictures of known pixels; coefficients of every size and run length
// come from records filled by hand.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "jpeg_coefs.h"
#include "jpeg_recode.h"
#include "jpeg_scan.h"
#include "jpeg_turn.h"
#include "kernel_masks.h"
#include "kernels.h"

using namespace quilm;

namespace {

bool have_peers()
{
    static const int have = system("command -v jpegtran >/dev/null 2>&1 && command -v djpeg >/dev/null 2>&1 && "
                                   "command -v cjpeg >/dev/null 2>&1") == 0;
    return have;
}

#define NEED_PEERS()                                                   \
    do {                                                               \
        if (!have_peers())                                             \
            GTEST_SKIP() << "jpegtran, djpeg or cjpeg is not installed"; \
    } while (0)

// The standard output of `command`, and whether it exited with 0.
bool run(const std::string &command, fx::bytes *out)
{
    return fx::command_output(command + " 2>/dev/null", out);
}

struct peers {
    fx::temp_dir dir;

    // cjpeg's JPEG of the picture (grey from its red channel with
    // -grayscale among the options).
    fx::bytes cjpeg(const fx::image &img, const std::string &options)
    {
        const bool grey = options.find("-grayscale") != std::string::npos;
        fx::bytes ppm;
        const std::string head = std::string(grey ? "P5" : "P6") + " " + std::to_string(img.w) + " " +
                                 std::to_string(img.h) + " 255\n";
        ppm.assign(head.begin(), head.end());
        for (int y = 0; y < img.h; y++)
            for (int x = 0; x < img.w; x++)
                ppm.insert(ppm.end(), img.at(x, y), img.at(x, y) + (grey ? 1 : 3));
        fx::write_file(dir / "in.pnm", ppm);
        fx::bytes out;
        EXPECT_TRUE(run("cjpeg " + options + " " + dir / "in.pnm", &out)) << options;
        return out;
    }

    // jpegtran's result, or nothing where it refuses.
    fx::bytes jpegtran(const fx::bytes &jpeg, const std::string &options)
    {
        fx::write_file(dir / "t.jpg", jpeg);
        fx::bytes out;
        if (!run("jpegtran " + options + " " + dir / "t.jpg", &out))
            out.clear();
        return out;
    }

    // djpeg's pixels (with the PNM header that gives the sides).
    fx::bytes djpeg(const fx::bytes &jpeg)
    {
        fx::write_file(dir / "d.jpg", jpeg);
        fx::bytes out;
        EXPECT_TRUE(run("djpeg -pnm " + dir / "d.jpg", &out));
        return out;
    }
};

const pix_placement all_placements[] = {PIX_AS_IS,  PIX_TURN_90,   PIX_TURN_180,  PIX_TURN_270,
                                        PIX_FLIP_H, PIX_FLIP_V, PIX_TRANSPOSE, PIX_TRANSVERSE};

// jpegtran's name for each placement (its 90 turns clockwise).
const char *jpegtran_option(pix_placement p)
{
    switch (p) {
    case PIX_AS_IS: return "";
    case PIX_TURN_90: return "-rotate 270";
    case PIX_TURN_180: return "-rotate 180";
    case PIX_TURN_270: return "-rotate 90";
    case PIX_FLIP_H: return "-flip horizontal";
    case PIX_FLIP_V: return "-flip vertical";
    case PIX_TRANSPOSE: return "-transpose";
    case PIX_TRANSVERSE: return "-transverse";
    }
    return "";
}

const char *name(pix_placement p)
{
    static const char *names[] = {"as is", "turn 90", "turn 180", "turn 270", "flip h", "flip v",
                                  "transpose", "transverse"};
    return names[p];
}

bool transposes(pix_placement p)
{
    return p == PIX_TURN_90 || p == PIX_TURN_270 || p == PIX_TRANSPOSE || p == PIX_TRANSVERSE;
}

fx::bytes turned(const fx::bytes &jpeg, pix_placement p)
{
    unsigned char *out = nullptr;
    size_t n = 0;
    if (!jpeg_turn(jpeg.data(), jpeg.size(), p, &out, &n))
        return {};
    fx::bytes b(out, out + n);
    free(out);
    return b;
}

// The turn made from the planes of coefficients, as a progressive source
// is turned: a baseline one, recoded without them, gives the same bytes.
fx::bytes turned_from_planes(const fx::bytes &jpeg, pix_placement p)
{
    jpeg_coefs c = {};
    if (!jpeg_read_coefs(jpeg.data(), jpeg.size(), &c))
        return {};
    unsigned char *out = nullptr;
    size_t n = 0;
    fx::bytes b;
    if (jpeg_turn_coefs(jpeg.data(), jpeg.size(), &c, p, &out, &n))
        b.assign(out, out + n);
    free(out);
    jpeg_coefs_release(&c);
    return b;
}

// A picture with detail in every block: gradients, edges and noise, no
// symmetry.
fx::image busy(int w, int h, unsigned seed = 1)
{
    fx::image img;
    img.w = w;
    img.h = h;
    img.px.resize((size_t)w * h * 4);
    std::mt19937 rng(seed);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            unsigned char *p = img.at(x, y);
            const int edge = (x * 3 + y * 5) % 23 < 9 ? 70 : 0;
            p[0] = (unsigned char)((x * 255 / (w > 1 ? w - 1 : 1) + edge + (int)(rng() % 24)) & 255);
            p[1] = (unsigned char)((y * 200 / (h > 1 ? h - 1 : 1) + (int)(rng() % 40)) & 255);
            p[2] = (unsigned char)(((x ^ y) * 13 + edge) & 255);
            p[3] = 255;
        }
    return img;
}

// Our result and jpegtran -perfect's for one placement: both refused, or
// both made with the same pixels.
void expect_same_as_jpegtran(peers &t, const fx::bytes &src, pix_placement p, const std::string &what)
{
    const fx::bytes ours = turned(src, p);
    const fx::bytes theirs = t.jpegtran(src, std::string("-perfect -copy all ") + jpegtran_option(p));
    ASSERT_EQ(ours.empty(), theirs.empty()) << what << ", " << name(p) << ": "
                                            << (ours.empty() ? "we refuse" : "jpegtran refuses");
    if (!ours.empty()) {
        EXPECT_TRUE(t.djpeg(ours) == t.djpeg(theirs)) << what << ", " << name(p);
        EXPECT_TRUE(ours == turned_from_planes(src, p)) << what << ", " << name(p);
    }
}

// --- Coefficient records made by hand ---------------------------------------

// A record with the geometry the coefficient reader gives a frame of these
// sides and sampling factors, its planes in `planes`.
struct coef_record {
    jpeg_coefs c;
    std::vector<int16_t> planes[3];
};

void record_geometry(coef_record &r, int w, int h, int ncomp, const int hs[3], const int vs[3])
{
    memset(&r.c, 0, sizeof r.c);
    r.c.width = w;
    r.c.height = h;
    r.c.ncomp = ncomp;
    r.c.h_max = r.c.v_max = 1;
    for (int i = 0; i < ncomp; i++) {
        r.c.h_max = std::max(r.c.h_max, hs[i]);
        r.c.v_max = std::max(r.c.v_max, vs[i]);
    }
    r.c.mcus_w = (w + 8 * r.c.h_max - 1) / (8 * r.c.h_max);
    r.c.mcus_h = (h + 8 * r.c.v_max - 1) / (8 * r.c.v_max);
    for (int i = 0; i < ncomp; i++) {
        jpeg_coef_plane &p = r.c.comp[i];
        p.id = i + 1;
        p.h = hs[i];
        p.v = vs[i];
        p.tq = i ? 1 : 0;
        p.blocks_w = ncomp == 1 ? (w + 7) / 8 : hs[i] * r.c.mcus_w;
        p.blocks_h = ncomp == 1 ? (h + 7) / 8 : vs[i] * r.c.mcus_h;
        r.planes[i].assign((size_t)p.blocks_w * p.blocks_h * 64, 0);
        p.blocks = r.planes[i].data();
    }
}

// Coefficients of every kind a baseline scan holds: DC values from end
// to end of their range (so that differences reach +-2040), AC values up
// to +-1023, runs of zeros of every length (16 and more among them), and
// blocks whose last coefficient is not 0.
void fill_extremes(coef_record &r, unsigned seed)
{
    std::mt19937 rng(seed);
    for (int i = 0; i < r.c.ncomp; i++) {
        std::vector<int16_t> &pl = r.planes[i];
        for (size_t b = 0; b < pl.size() / 64; b++) {
            int16_t *k = &pl[b * 64];
            k[0] = (int16_t)(b % 2 ? -1024 : 1016 - (int)(rng() % 8));
            switch (b % 5) {
            case 0: break;                                         // DC alone
            case 1: k[63] = (int16_t)(rng() % 2 ? 1023 : -1023); break;
            case 2: k[1 + rng() % 63] = (int16_t)(1 + rng() % 1023); break;
            case 3:                                                // every coefficient
                for (int j = 1; j < 64; j++)
                    k[j] = (int16_t)((int)(rng() % 2047) - 1023);
                break;
            default:                                               // a few, anywhere
                for (int j = 0; j < 6; j++)
                    k[1 + rng() % 63] = (int16_t)((int)(rng() % 61) - 30);
            }
        }
    }
}

fx::bytes turned_coefs(const fx::bytes &file, const jpeg_coefs *c, pix_placement p)
{
    unsigned char *out = nullptr;
    size_t n = 0;
    if (!jpeg_turn_coefs(file.data(), file.size(), c, p, &out, &n))
        return {};
    fx::bytes b(out, out + n);
    free(out);
    return b;
}

struct sampling {
    const char *name, *cjpeg;
    int ncomp, h[3], v[3];
};
const sampling samplings[] = {
    {"4:4:4", "-sample 1x1", 3, {1, 1, 1}, {1, 1, 1}},
    {"4:2:2", "-sample 2x1", 3, {2, 1, 1}, {1, 1, 1}},
    {"4:2:0", "-sample 2x2", 3, {2, 1, 1}, {2, 1, 1}},
    {"4:4:0", "-sample 1x2", 3, {1, 1, 1}, {2, 1, 1}},
    {"grey", "-grayscale", 1, {1, 1, 1}, {1, 1, 1}},
};

// Hand-made coefficients written as they are, then placed: jpegtran
// -perfect's turn of the first file has the pixels of the second.  With
// quantisers of 1 every value is one a real picture can have; with
// 16-bit quantisers (cjpeg -quality 1 without -baseline) the frame must
// become SOF1.
TEST(JpegTurnCoefs, ExtremeValuesMatchJpegtran)
{
    NEED_PEERS();
    peers t;
    for (const sampling &s : samplings)
        for (const char *quality : {"-quality 100", "-quality 1"}) {
            const fx::bytes src = t.cjpeg(busy(32, 32), std::string(s.cjpeg) + " " + quality);
            coef_record r;
            record_geometry(r, 32, 32, s.ncomp, s.h, s.v);
            fill_extremes(r, 7);
            const fx::bytes as_is = turned_coefs(src, &r.c, PIX_AS_IS);
            ASSERT_FALSE(as_is.empty()) << s.name;
            const bool wide = std::string(quality) == "-quality 1";
            const size_t frame = fx::marker(as_is, wide ? 0xC1 : 0xC0);
            EXPECT_NE(frame, 0u) << s.name << " " << quality;
            for (pix_placement p : all_placements) {
                const fx::bytes ours = turned_coefs(src, &r.c, p);
                const fx::bytes theirs = t.jpegtran(as_is, std::string("-perfect ") + jpegtran_option(p));
                ASSERT_FALSE(ours.empty() || theirs.empty()) << s.name << ", " << name(p);
                EXPECT_TRUE(t.djpeg(ours) == t.djpeg(theirs)) << s.name << " " << quality << ", " << name(p);
                // The same values read back from a file and recoded.
                EXPECT_TRUE(turned(as_is, p) == ours) << s.name << " " << quality << ", " << name(p);
            }
        }
}


// Every placement on every sampling, on sides that are whole MCUs, cut
// inside a block, cut between blocks of one MCU, and a single pixel:
// exact where jpegtran -perfect is, refused where it refuses.
TEST(JpegTurn, MatchesJpegtranPerfect)
{
    NEED_PEERS();
    peers t;
    const int sides[][2] = {{1, 1}, {8, 8}, {16, 16}, {17, 9}, {9, 17}, {32, 16}, {24, 7}, {31, 33}, {48, 40}};
    for (const sampling &s : samplings)
        for (auto &wh : sides) {
            const fx::bytes src = t.cjpeg(busy(wh[0], wh[1]), std::string(s.cjpeg) + " -quality 90");
            const std::string what = std::string(s.name) + " " + std::to_string(wh[0]) + "x" + std::to_string(wh[1]);
            for (pix_placement p : all_placements)
                expect_same_as_jpegtran(t, src, p, what);
        }
}

// Progressive scans become one baseline scan; a restart interval, in
// rows or in MCUs that do not fill a row, stays with its DRI segment and
// gets its markers.
TEST(JpegTurn, ProgressiveAndRestartSources)
{
    NEED_PEERS();
    peers t;
    const char *options[] = {"-progressive", "-restart 1", "-restart 3B", "-progressive -restart 2B",
                             "-optimize", "-progressive -grayscale"};
    for (const char *o : options)
        for (const sampling &s : samplings) {
            if (s.ncomp == 1 && std::string(o).find("-grayscale") == std::string::npos && o[1] == 'p')
                continue;
            const std::string opts = std::string(s.cjpeg) + " " + o;
            const fx::bytes src = t.cjpeg(busy(48, 32), opts);
            for (pix_placement p : {PIX_AS_IS, PIX_TURN_90, PIX_TURN_270, PIX_TRANSVERSE, PIX_FLIP_H})
                expect_same_as_jpegtran(t, src, p, opts);
            const fx::bytes ours = turned(src, PIX_TURN_90);
            ASSERT_FALSE(ours.empty()) << opts;
            EXPECT_NE(fx::marker(ours, 0xC0), 0u) << opts;
            EXPECT_EQ(fx::marker(ours, 0xC2), 0u) << opts;
            const size_t dri = fx::marker(src, 0xDD);
            if (dri) {
                const size_t ours_dri = fx::marker(ours, 0xDD);
                ASSERT_NE(ours_dri, 0u) << opts;
                EXPECT_TRUE(std::equal(src.begin() + dri, src.begin() + dri + 6, ours.begin() + ours_dri)) << opts;
                EXPECT_NE(fx::marker(ours, 0xD0), 0u) << opts;
            }
        }
}

// The segments of a file, FF m and contents, from SOI to the first SOS.
std::vector<fx::bytes> segments(const fx::bytes &jpeg)
{
    std::vector<fx::bytes> out;
    for (size_t i = 2; i + 4 <= jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xDA;) {
        const size_t n = 2 + ((size_t)jpeg[i + 2] << 8 | jpeg[i + 3]);
        out.emplace_back(jpeg.begin() + i, jpeg.begin() + i + n);
        i += n;
    }
    return out;
}

// APPn and COM segments of every kind stay byte for byte and in order
// (the EXIF Orientation too: the caller sees to it); the quantisation
// tables, which cjpeg makes asymmetric, are transposed exactly when the
// sides swap.
TEST(JpegTurn, SegmentsKeptInOrder)
{
    NEED_PEERS();
    peers t;
    fx::bytes src = t.cjpeg(busy(32, 32), "-sample 2x2");
    const fx::bytes exif = fx::app1_exif(fx::tiff_block(false, {fx::orientation_entry(false, 6)}));
    const std::string xmp_text = "http://ns.adobe.com/xap/1.0/";
    fx::bytes xmp(xmp_text.begin(), xmp_text.end());
    xmp.push_back(0);
    const std::string packet = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                               "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'/></x:xmpmeta>";
    xmp.insert(xmp.end(), packet.begin(), packet.end());
    fx::bytes icc = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
    icc.resize(200, 0x5A);
    src = fx::insert_after_soi(src, fx::segment(0xFE, {'f', 'i', 'r', 's', 't'}));
    src = fx::insert_after_soi(src, fx::segment(0xED, {'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p'}));
    src = fx::insert_after_soi(src, fx::segment(0xE2, icc));
    src = fx::insert_after_soi(src, fx::segment(0xE1, xmp));
    src = fx::insert_after_soi(src, exif);
    // A comment between the tables and the frame header too.
    const size_t sof = fx::marker(src, 0xC0);
    const fx::bytes late = fx::segment(0xFE, {'l', 'a', 't', 'e'});
    src.insert(src.begin() + sof, late.begin(), late.end());

    auto kept = [](const fx::bytes &jpeg) {
        std::vector<fx::bytes> out;
        for (const fx::bytes &s : segments(jpeg))
            if (s[1] != 0xC0 && s[1] != 0xC4 && s[1] != 0xDB)
                out.push_back(s);
        return out;
    };
    auto tables = [](const fx::bytes &jpeg) {
        std::vector<fx::bytes> out;
        for (const fx::bytes &s : segments(jpeg))
            if (s[1] == 0xDB)
                out.push_back(s);
        return out;
    };
    ASSERT_EQ(kept(src).size(), 7u);
    for (pix_placement p : all_placements) {
        const fx::bytes ours = turned(src, p);
        ASSERT_FALSE(ours.empty()) << name(p);
        EXPECT_TRUE(kept(ours) == kept(src)) << name(p);
        const std::vector<fx::bytes> a = tables(src), b = tables(ours);
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); i++) {
            ASSERT_EQ(a[i].size(), b[i].size());
            for (size_t at = 4; at < a[i].size(); at += 65) {
                EXPECT_EQ(a[i][at], b[i][at]);  // precision and table number
                // Zigzag position k of the result holds the source's at the
                // transposed place: row and column of each diagonal swapped.
                fx::bytes want(a[i].begin() + at + 1, a[i].begin() + at + 65);
                if (transposes(p)) {
                    for (int k = 0, d = 0, first = 0; d < 15; first += (d < 8 ? d + 1 : 15 - d), d++) {
                        const int len = d < 8 ? d + 1 : 15 - d;
                        for (int j = 0; j < len; j++, k++)
                            want[k] = a[i][at + 1 + first + len - 1 - j];
                    }
                }
                EXPECT_TRUE(std::equal(want.begin(), want.end(), b[i].begin() + at + 1)) << name(p);
            }
        }
    }
    // exiftool reads the same metadata from the turned file.
    if (system("command -v exiftool >/dev/null 2>&1") == 0) {
        const std::string tags = " -s -s -s -Orientation -Comment -XMPToolkit -ICC_Profile:all ";
        fx::write_file(t.dir / "src.jpg", src);
        fx::write_file(t.dir / "ours.jpg", turned(src, PIX_TURN_90));
        fx::bytes a, b;
        ASSERT_TRUE(run("exiftool" + tags + t.dir / "src.jpg", &a));
        ASSERT_TRUE(run("exiftool" + tags + t.dir / "ours.jpg", &b));
        EXPECT_FALSE(a.empty());
        EXPECT_TRUE(a == b) << std::string(b.begin(), b.end());
    }
}

// Each placement turns the picture the way the raster transforms do
// (jpegtran's names are not ours): the result decodes close to the
// decoded source placed, and nowhere near any other placement of it.
TEST(JpegTurn, PlacementsMoveThePictureAsRastersDo)
{
    NEED_PEERS();
    peers t;
    const fx::bytes src = t.cjpeg(busy(32, 24), "-sample 1x1 -quality 98");
    const fx::image decoded = fx::decode(src);
    ASSERT_GT(decoded.w, 0);
    auto distance = [](const fx::image &a, const fx::image &b) {
        if (a.w != b.w || a.h != b.h)
            return 1 << 30;
        int worst = 0;
        for (size_t i = 0; i < a.px.size(); i++)
            worst = std::max(worst, std::abs((int)a.px[i] - (int)b.px[i]));
        return worst;
    };
    const fx::placement refs[] = {fx::TURN90, fx::TURN180, fx::TURN270, fx::FLIP_H, fx::FLIP_V, fx::TRANSPOSE, fx::TRANSVERSE};
    for (int i = 0; i < 7; i++) {
        const pix_placement p = (pix_placement)(i + 1);
        const fx::image got = fx::decode(turned(src, p));
        for (int j = 0; j < 7; j++) {
            const int d = distance(got, fx::place(decoded, refs[j]));
            if (i == j)
                EXPECT_LE(d, 4) << name(p);
            else
                EXPECT_GT(d, 40) << name(p) << " looks like placement " << j + 1;
        }
    }
}

// Turning back, and four quarter turns, give the very coefficients of the
// source; so does reading back hand-made coefficients of every kind.
TEST(JpegTurn, CoefficientsComeBackExactly)
{
    NEED_PEERS();
    peers t;
    auto same = [](const jpeg_coefs &a, const jpeg_coefs &b) {
        if (a.width != b.width || a.height != b.height || a.ncomp != b.ncomp)
            return false;
        for (int i = 0; i < a.ncomp; i++)
            if (a.comp[i].blocks_w != b.comp[i].blocks_w || a.comp[i].blocks_h != b.comp[i].blocks_h ||
                memcmp(a.comp[i].blocks, b.comp[i].blocks, (size_t)a.comp[i].blocks_w * a.comp[i].blocks_h * 128))
                return false;
        return true;
    };
    for (const sampling &s : samplings) {
        const fx::bytes src = t.cjpeg(busy(32, 48), std::string(s.cjpeg) + " -progressive");
        jpeg_coefs want = {};
        ASSERT_TRUE(jpeg_read_coefs(src.data(), src.size(), &want)) << s.name;
        const fx::bytes there = turned(src, PIX_TURN_90), back = turned(there, PIX_TURN_270);
        fx::bytes four = src;
        for (int i = 0; i < 4; i++)
            four = turned(four, PIX_TURN_90);
        for (const fx::bytes *b : {&back, (const fx::bytes *)&four}) {
            jpeg_coefs got = {};
            ASSERT_TRUE(jpeg_read_coefs(b->data(), b->size(), &got)) << s.name;
            EXPECT_TRUE(same(want, got)) << s.name;
            jpeg_coefs_release(&got);
        }
        jpeg_coefs_release(&want);

        coef_record r;
        record_geometry(r, 40, 24, s.ncomp, s.h, s.v);
        fill_extremes(r, 3);
        const fx::bytes hand = turned_coefs(t.cjpeg(busy(40, 24), std::string(s.cjpeg) + " -quality 100"), &r.c, PIX_AS_IS);
        jpeg_coefs got = {};
        ASSERT_TRUE(jpeg_read_coefs(hand.data(), hand.size(), &got)) << s.name;
        EXPECT_TRUE(same(r.c, got)) << s.name;
        jpeg_coefs_release(&got);
    }
}

// The tables are made for the coefficients: the result is no bigger than
// jpegtran's with -optimize (the same procedure), and smaller than cjpeg's
// file with the standard tables.
TEST(JpegTurn, TablesAreOptimal)
{
    NEED_PEERS();
    peers t;
    for (const sampling &s : samplings) {
        const fx::bytes src = t.cjpeg(busy(64, 64), s.cjpeg);
        const fx::bytes ours = turned(src, PIX_TURN_90);
        const fx::bytes theirs = t.jpegtran(src, "-optimize -rotate 270");
        ASSERT_FALSE(ours.empty() || theirs.empty());
        EXPECT_LT(ours.size(), src.size()) << s.name;
        EXPECT_LE(ours.size(), theirs.size() + 4) << s.name;
    }
}

// What the coefficient reader or a baseline scan cannot take is refused
// with nothing allocated: other files, cut ones, arithmetic coding, and
// coefficients beyond what 8-bit samples give.
TEST(JpegTurn, RefusesWhatItCannotTake)
{
    NEED_PEERS();
    peers t;
    const fx::bytes good = t.cjpeg(busy(16, 16), "-sample 2x2");
    std::vector<fx::bytes> bad = {{}, {0xFF, 0xD8}, fx::png_bytes(busy(4, 4)), fx::head(good, good.size() / 2),
                                  t.cjpeg(busy(16, 16), "-arithmetic")};
    for (size_t i = 0; i < bad.size(); i++) {
        unsigned char *out = nullptr;
        size_t n = 0;
        EXPECT_EQ(jpeg_turn(bad[i].data(), bad[i].size(), PIX_TURN_90, &out, &n), 0) << i;
        EXPECT_EQ(out, nullptr) << i;
    }
    for (int which = 0; which < 3; which++) {
        coef_record r;
        const sampling &s = samplings[2];
        record_geometry(r, 16, 16, s.ncomp, s.h, s.v);
        if (which == 0)
            r.planes[0][64 * 3 + 7] = 1024;
        else if (which == 1)
            r.planes[1][0] = -1025;
        else
            r.planes[2][0] = 1024;
        EXPECT_TRUE(turned_coefs(good, &r.c, PIX_TURN_90).empty()) << which;
        r.planes[0][64 * 3 + 7] = r.planes[1][0] = r.planes[2][0] = 0;
        EXPECT_FALSE(turned_coefs(good, &r.c, PIX_TURN_90).empty()) << which;
    }
}

// Code lengths stay within 16 bits however skewed the counts (these
// would make a code of 30 bits), no symbol gets the code of all 1 bits,
// and every symbol that occurs, and only those, gets a code.
TEST(JpegHuffman, LengthsLimitedAndComplete)
{
    uint64_t fib[256] = {}, one[256] = {}, flat[256] = {};
    for (int i = 0, a = 1, b = 1; i < 32; i++, b = a + b, a = b - a)
        fib[i * 7] = (uint64_t)a;
    one[0x11] = 1000;
    for (int i = 0; i < 256; i++)
        flat[i] = 5;
    for (const uint64_t *freq : {fib, one, flat}) {
        unsigned char counts[16], values[256];
        const int n = jpeg_huffman_table(freq, counts, values);
        int present = 0, total = 0;
        for (int i = 0; i < 256; i++)
            present += freq[i] != 0;
        EXPECT_EQ(n, present);
        double kraft = 0;
        for (int l = 1; l <= 16; l++) {
            total += counts[l - 1];
            kraft += counts[l - 1] / (double)(1 << l);
        }
        EXPECT_EQ(total, n);
        EXPECT_LT(kraft, 1.0);  // room left for the code of all 1 bits
        for (int i = 0; i < n; i++)
            EXPECT_NE(freq[values[i]], 0u);
        // No symbol has a longer code than one that occurs less often.
        int len[256] = {};
        for (int l = 1, i = 0; l <= 16; l++)
            for (int j = 0; j < counts[l - 1]; j++, i++)
                len[values[i]] = l;
        for (int a = 0; a < 256; a++)
            for (int b = 0; b < 256; b++) {
                if (freq[a] > freq[b] && freq[b]) {
                    EXPECT_LE(len[a], len[b]) << a << " " << b;
                }
            }
    }
}

// Every variant of the mask kernel gives the plain loop's mask, and finds
// the same coefficients out of range, in every order a placement takes;
// every variant of the symbol pass finds the same symbols.
TEST(JpegScanKernels, VariantsAgree)
{
    std::mt19937 rng(5);
    std::vector<int16_t> blocks(64 * 400);
    for (size_t i = 0; i < blocks.size(); i++) {
        const unsigned r = rng() % 16;
        blocks[i] = (int16_t)(r < 10 ? 0 : r == 10 ? 256 : r == 11 ? -1023 : r == 12 ? 1023 :
                              (int)(rng() % 2001) - 1000);
    }
    // One in ten blocks with a value out of range; the DC alone may be -1024.
    for (size_t b = 0; b < 400; b += 10) {
        int16_t *k = &blocks[b * 64];
        k[b % 3 == 0 ? 0 : 1 + rng() % 63] =
            (int16_t)(b % 20 ? (b % 3 == 0 ? -1025 : -1024) - (int)(rng() % 30000) : 1024 + (int)(rng() % 30000));
        blocks[(b + 1) * 64] = -1024;
    }
    for (int o = 0; o < 8; o++) {
        jpeg_block_order order;
        jpeg_block_order_make(&order, o & 1, o & 2, o & 4);
        for (size_t b = 0; b < blocks.size() / 64; b++) {
            unsigned plain = 0, ssse3 = 0;
            const uint64_t want = jpeg_nonzero_plain(&blocks[b * 64], &order, &plain);
            ASSERT_EQ(jpeg_nonzero_ssse3(&blocks[b * 64], &order, &ssse3), want) << o << " " << b;
            ASSERT_EQ(plain != 0, ssse3 != 0) << o << " " << b;
            ASSERT_EQ(plain != 0, b % 10 == 0) << o << " " << b;
            // The mask of AC coefficients with their signs changed.
            std::vector<int16_t> k0(&blocks[b * 64], &blocks[b * 64] + 64), k1 = k0;
            unsigned out0 = 0, out1 = 0;
            ASSERT_EQ(jpeg_ac_mask_plain(k0.data(), order.sign, &out0),
                      jpeg_ac_mask_sse2(k1.data(), order.sign, &out1)) << o << " " << b;
            ASSERT_EQ(out0 != 0, out1 != 0) << o << " " << b;
            ASSERT_TRUE(k0 == k1) << o << " " << b;
        }
    }

    // A real picture's coefficients, turned.
    NEED_PEERS();
    peers t;
    const fx::bytes src = t.cjpeg(busy(64, 48), "-sample 2x2 -restart 1");
    jpeg_coefs c = {};
    ASSERT_TRUE(jpeg_read_coefs(src.data(), src.size(), &c));
    kernels_restrict(0);
    const fx::bytes plain = turned(src, PIX_TURN_90);
    for_each_kernel_mask([&](unsigned mask) { EXPECT_TRUE(turned(src, PIX_TURN_90) == plain) << mask_name(mask); });
    jpeg_coefs_release(&c);
}

}  // namespace
