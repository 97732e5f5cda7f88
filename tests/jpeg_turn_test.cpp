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
#include "jpeg_scan.h"
#include "jpeg_turn.h"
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
    FILE *p = popen((command + " 2>/dev/null").c_str(), "r");
    if (!p)
        return false;
    out->clear();
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out->insert(out->end(), buf, buf + n);
    const int status = pclose(p);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
    if (!ours.empty())
        EXPECT_TRUE(t.djpeg(ours) == t.djpeg(theirs)) << what << ", " << name(p);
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
            }
        }
}

}  // namespace
