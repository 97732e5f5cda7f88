// The JPEG encoder with a source's settings.  Sources are made here by
// cjpeg from known pictures; the settings read from them must be the
// tables and factors in their headers, and a picture decoded from a source
// and written again with them must carry the same tables and factors,
// decode with djpeg and stb, come out about as large as the source and
// close to its pixels, and be the same bytes with every kernel.  Headers
// that the encoder cannot take, or that are damaged, are built byte by
// byte.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "fixtures.h"
#include "jpeg_reencode.h"
#include "kernel_masks.h"

using namespace quilm;

namespace {

bool have(const char *tool)
{
    return fx::have_program(tool);
}

#define NEED(tool)                                              \
    do {                                                        \
        if (!have(tool))                                        \
            GTEST_SKIP() << tool << " is not installed";        \
    } while (0)

// The standard output of `command`, whether it exited with 0, and whether
// it said nothing on its standard error.
bool run(const std::string &command, fx::bytes *out, bool *quiet = nullptr)
{
    const std::string err = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/reenc_err_" +
                            std::to_string(getpid());
    const bool ok = fx::command_output(command + " 2>" + err, out);
    if (quiet) {
        FILE *e = fopen(err.c_str(), "rb");
        *quiet = e && fgetc(e) == EOF;
        if (e)
            fclose(e);
    }
    remove(err.c_str());
    return ok;
}

// What a photograph holds: smooth ramps in every channel, hard edges (a
// disc, stripes), and fine noise.  Every channel differs from the others,
// so that a swapped channel shows.
fx::image photo(int w, int h)
{
    fx::image img;
    img.w = w;
    img.h = h;
    img.px.resize((size_t)w * h * 4);
    uint32_t seed = 1234567u;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            seed = seed * 1664525u + 1013904223u;
            const int noise = (int)(seed >> 28) - 8;
            const int dx = 2 * x - w, dy = 2 * y - h;
            const bool disc = dx * dx + dy * dy < w * h / 2;
            const bool stripe = (x / 6) % 4 == 0 && y > h / 2;
            const int base[3] = {40 + 180 * x / (w > 1 ? w - 1 : 1), 220 - 160 * y / (h > 1 ? h - 1 : 1),
                                 60 + 120 * (x + y) / (w + h)};
            const int edge[3] = {disc ? 50 : 0, disc ? -70 : 0, stripe ? 90 : 0};
            unsigned char *p = img.at(x, y);
            for (int k = 0; k < 3; k++) {
                const int v = base[k] + edge[k] + noise;
                p[k] = (unsigned char)(v < 0 ? 0 : v > 255 ? 255 : v);
            }
            p[3] = 255;
        }
    return img;
}

struct tools {
    fx::temp_dir dir;

    fx::bytes cjpeg(const fx::image &img, const std::string &options)
    {
        fx::bytes ppm;
        const std::string head = "P6 " + std::to_string(img.w) + " " + std::to_string(img.h) + " 255\n";
        ppm.assign(head.begin(), head.end());
        for (int y = 0; y < img.h; y++)
            for (int x = 0; x < img.w; x++)
                ppm.insert(ppm.end(), img.at(x, y), img.at(x, y) + 3);
        fx::write_file(dir / "in.ppm", ppm);
        fx::bytes out;
        EXPECT_TRUE(run("cjpeg " + options + " " + dir / "in.ppm", &out)) << options;
        return out;
    }

    // djpeg's pixels as RGBA; w == 0 where djpeg fails or warns.
    fx::image djpeg(const fx::bytes &jpeg)
    {
        fx::write_file(dir / "d.jpg", jpeg);
        fx::bytes pnm;
        bool quiet = false;
        fx::image img;
        if (!run("djpeg -pnm " + dir / "d.jpg", &pnm, &quiet) || !quiet)
            return img;
        // "P5" or "P6", width, height, 255, one whitespace byte.
        int w = 0, h = 0, max = 0, used = 0;
        char kind = 0;
        const std::string head(pnm.begin(), pnm.begin() + std::min<size_t>(pnm.size(), 32));
        if (sscanf(head.c_str(), "P%c %d %d %d%n", &kind, &w, &h, &max, &used) != 4)
            return img;
        const size_t channels = kind == '5' ? 1 : 3;
        const unsigned char *p = pnm.data() + used + 1;
        if ((size_t)(pnm.data() + pnm.size() - p) != (size_t)w * h * channels)
            return img;
        img.w = w;
        img.h = h;
        img.px.resize((size_t)w * h * 4);
        for (size_t i = 0; i < (size_t)w * h; i++, p += channels)
            for (int k = 0; k < 4; k++)
                img.px[4 * i + k] = k == 3 ? 255 : p[channels == 1 ? 0 : k];
        return img;
    }
};

// Rows handed out in strips copied for each call, each request checked against the row source's terms and against
// reading every row once from the top.
struct strips {
    const fx::image *img;
    fx::bytes strip;
    int calls = 0, bad = 0, next = 0;
};

const unsigned char *strip_rows(const row_source *src, int y, int n)
{
    strips *s = (strips *)src->state;
    s->calls++;
    if (y != s->next || n < 1 || n > row_source_max_rows || y + n > s->img->h) {
        s->bad++;
        y = 0, n = 1;
    }
    s->next = y + n;
    // A new block each time, so that a read through the last one faults.
    fx::bytes fresh(s->img->px.begin() + (size_t)y * s->img->w * 4,
                    s->img->px.begin() + (size_t)(y + n) * s->img->w * 4);
    s->strip.swap(fresh);
    return s->strip.data();
}

void append(void *context, const void *data, size_t n)
{
    fx::bytes *b = (fx::bytes *)context;
    b->insert(b->end(), (const unsigned char *)data, (const unsigned char *)data + n);
}

// The picture written with the settings; empty where the writer fails.
fx::bytes encode(const fx::image &img, const jpeg_settings &s)
{
    fx::bytes out;
    byte_sink sink{append, &out};
    strips st;
    st.img = &img;
    row_source src{img.w, img.h, strip_rows, &st};
    if (!jpeg_write_settings(&src, &sink, &s))
        return {};
    EXPECT_EQ(st.bad, 0);
    EXPECT_EQ(st.next, img.h) << "rows read";
    return out;
}

// --- the headers, read here on their own ------------------------------------

// The segments from SOI up to the first SOS (included), by marker code.
std::vector<std::pair<unsigned, fx::bytes>> headers(const fx::bytes &f)
{
    std::vector<std::pair<unsigned, fx::bytes>> out;
    size_t pos = 2;
    while (pos + 4 <= f.size() && f[pos] == 0xFF) {
        const unsigned m = f[pos + 1];
        const size_t len = (size_t)f[pos + 2] << 8 | f[pos + 3];
        if (pos + 2 + len > f.size())
            break;
        out.push_back({m, fx::bytes(f.begin() + pos + 4, f.begin() + pos + 2 + len)});
        if (m == 0xDA)
            break;
        pos += 2 + len;
    }
    return out;
}

const unsigned char zigzag_to_natural[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

typedef std::vector<uint16_t> table;

// Every DQT table by its number, natural order.
std::map<int, table> dqt(const fx::bytes &f)
{
    std::map<int, table> out;
    for (auto &seg : headers(f)) {
        if (seg.first != 0xDB)
            continue;
        const fx::bytes &b = seg.second;
        for (size_t i = 0; i + 1 < b.size();) {
            const int wide = b[i] >> 4, id = b[i] & 15;
            table t(64);
            for (int k = 0; k < 64; k++)
                t[zigzag_to_natural[k]] = wide ? (uint16_t)(b[i + 1 + 2 * k] << 8 | b[i + 2 + 2 * k])
                                               : b[i + 1 + k];
            out[id] = t;
            i += 1 + 64 * (wide + 1);
        }
    }
    return out;
}

struct frame {
    unsigned marker = 0;
    int ncomp = 0;
    int hv[3] = {0, 0, 0};  // H << 4 | V
    int tq[3] = {0, 0, 0};
};

frame sof(const fx::bytes &f)
{
    frame fr;
    for (auto &seg : headers(f))
        if (seg.first >= 0xC0 && seg.first <= 0xC2) {
            fr.marker = seg.first;
            fr.ncomp = seg.second[5];
            for (int c = 0; c < fr.ncomp && c < 3; c++) {
                fr.hv[c] = seg.second[7 + 3 * c];
                fr.tq[c] = seg.second[8 + 3 * c];
            }
        }
    return fr;
}

table as_table(const uint16_t *q)
{
    return table(q, q + 64);
}

double psnr(const fx::image &a, const fx::image &b)
{
    if (a.w != b.w || a.h != b.h || a.w == 0)
        return 0;
    double sum = 0;
    for (size_t i = 0; i < a.px.size(); i++)
        if (i % 4 != 3) {
            const double d = (double)a.px[i] - b.px[i];
            sum += d * d;
        }
    const double mse = sum / ((double)a.w * a.h * 3);
    return mse == 0 ? 99 : 10 * log10(255.0 * 255.0 / mse);
}

// Tables for cjpeg -qtables that no quality gives, with no symmetry, so
// that a table read transposed, or the two swapped, shows.
table luma_table()
{
    table t(64);
    for (int k = 0; k < 64; k++)
        t[k] = (uint16_t)(3 + (k >> 3) + 3 * (k & 7) + (k % 5));
    return t;
}

table chroma_table()
{
    table t(64);
    for (int k = 0; k < 64; k++)
        t[k] = (uint16_t)(9 + 2 * (k >> 3) + (k & 7) + (k % 3));
    return t;
}

// A file of tables for cjpeg -qtables, natural order.
std::string qtables_file(tools &t, const std::vector<table> &tables = {luma_table(), chroma_table()})
{
    std::string text;
    for (const table &q : tables) {
        for (int k = 0; k < 64; k++)
            text += std::to_string(q[k]) + (k % 8 == 7 ? "\n" : " ");
        text += "\n";
    }
    fx::write_file(t.dir / "q.txt", fx::bytes(text.begin(), text.end()));
    return t.dir / "q.txt";
}

struct sampling {
    const char *name, *cjpeg;
    int ncomp, h, v;
};

const sampling samplings[] = {
    {"4:4:4", "-sample 1x1", 3, 1, 1},
    {"4:2:2", "-sample 2x1", 3, 2, 1},
    {"4:4:0", "-sample 1x2", 3, 1, 2},
    {"4:2:0", "-sample 2x2", 3, 2, 2},
    {"grey", "-grayscale", 1, 1, 1},
};

// --- reading the settings -----------------------------------------------------

TEST(JpegSettings, AreTheTablesAndFactorsOfTheFile)
{
    NEED("cjpeg");
    tools t;
    const fx::image img = photo(40, 24);
    const std::string q = qtables_file(t);
    for (const sampling &sm : samplings) {
        for (const std::string &quality :
             std::vector<std::string>{"-quality 50", "-quality 98", "-qtables " + q + " -qslots 0,1"}) {
            const std::string what = std::string(sm.name) + " " + quality;
            const fx::bytes f = t.cjpeg(img, std::string(sm.cjpeg) + " " + quality);
            jpeg_settings s;
            ASSERT_EQ(jpeg_settings_of(f.data(), f.size(), &s), 1) << what;
            const frame fr = sof(f);
            std::map<int, table> tables = dqt(f);
            EXPECT_EQ(s.ncomp, sm.ncomp) << what;
            EXPECT_EQ(s.h, sm.h) << what;
            EXPECT_EQ(s.v, sm.v) << what;
            EXPECT_EQ(fr.hv[0], sm.h << 4 | sm.v) << what;
            EXPECT_EQ(as_table(s.quant[0]), tables[fr.tq[0]]) << what;
            if (sm.ncomp == 3) {
                EXPECT_EQ(as_table(s.quant[1]), tables[fr.tq[1]]) << what;
            }
            if (quality[1] == 'q' && quality[2] == 't') {
                EXPECT_EQ(as_table(s.quant[0]), luma_table()) << what;
                if (sm.ncomp == 3) {
                    EXPECT_EQ(as_table(s.quant[1]), chroma_table()) << what;
                }
            }
            EXPECT_EQ(s.precision16, 0) << what;
        }
    }
    // Progressive and arithmetic-coded files quantise alike; quality 5
    // needs quantisers above 255, which cjpeg writes as 16-bit values.
    for (const char *o : {"-progressive", "-arithmetic", "-quality 5"}) {
        const fx::bytes f = t.cjpeg(img, std::string("-sample 2x1 ") + o);
        jpeg_settings s;
        ASSERT_EQ(jpeg_settings_of(f.data(), f.size(), &s), 1) << o;
        std::map<int, table> tables = dqt(f);
        EXPECT_EQ(as_table(s.quant[0]), tables[0]) << o;
        EXPECT_EQ(as_table(s.quant[1]), tables[1]) << o;
        EXPECT_EQ(s.h * 16 + s.v, 0x21) << o;
        EXPECT_EQ(s.precision16, o[1] == 'q') << o;
    }
}

TEST(JpegSettings, TransposedForASwapOfTheSides)
{
    NEED("cjpeg");
    tools t;
    const fx::bytes f = t.cjpeg(photo(32, 16), "-sample 2x1 -qtables " + qtables_file(t) + " -qslots 0,1");
    jpeg_settings s;
    ASSERT_EQ(jpeg_settings_of(f.data(), f.size(), &s), 1);
    jpeg_settings_transposed(&s);
    EXPECT_EQ(s.h, 1);
    EXPECT_EQ(s.v, 2);
    const table want[2] = {luma_table(), chroma_table()};
    for (int c = 0; c < 2; c++)
        for (int r = 0; r < 8; r++)
            for (int k = 0; k < 8; k++)
                EXPECT_EQ(s.quant[c][8 * r + k], want[c][8 * k + r]) << c << " " << r << " " << k;
}

// --- writing with them ---------------------------------------------------------

// A source of each size, sampling and quality, decoded by stb and written
// again with its settings: the same bytes with every kernel; the same
// tables and factors in the headers; pixels that djpeg and stb both decode
// to the source's size; no more than 10 % larger than the source, and
// about as large as and as close to the pixels as what cjpeg makes of
// them with the same settings.  Quantising with the luma and chroma tables
// swapped fails every colour case but the 1 x 1 ones at high quality; Cb
// and Cr swapped cost 30 dB.  Each decoder is
// compared with itself, since the two upsample chroma differently.
TEST(JpegReencode, KeepsTheSourcesTablesSizeAndLook)
{
    NEED("cjpeg");
    NEED("djpeg");
    tools t;
    const int sizes[][2] = {{1, 1}, {15, 17}, {33, 31}, {640, 480}};
    for (auto &wh : sizes) {
        const fx::image img = photo(wh[0], wh[1]);
        for (const sampling &sm : samplings) {
            for (int quality : {50, 75, 90, 98}) {
                const std::string what = fx::describe(img) + " " + sm.name + " quality " + std::to_string(quality);
                const fx::bytes src = t.cjpeg(img, std::string(sm.cjpeg) + " -quality " + std::to_string(quality));
                const fx::image decoded = fx::decode(src);
                ASSERT_EQ(decoded.w, img.w) << what;
                jpeg_settings s;
                ASSERT_EQ(jpeg_settings_of(src.data(), src.size(), &s), 1) << what;

                fx::bytes plain;
                for_each_kernel_mask([&](unsigned mask) {
                    const fx::bytes out = encode(decoded, s);
                    if (mask == 0)
                        plain = out;
                    else
                        EXPECT_TRUE(out == plain) << what << ", " << mask_name(mask);
                });
                ASSERT_FALSE(plain.empty()) << what;

                const frame got = sof(plain), want = sof(src);
                EXPECT_EQ(got.marker, 0xC0u) << what;
                ASSERT_EQ(got.ncomp, want.ncomp) << what;
                for (int c = 0; c < got.ncomp; c++)
                    EXPECT_EQ(got.hv[c], want.hv[c]) << what << ", component " << c;
                std::map<int, table> ours = dqt(plain), theirs = dqt(src);
                for (int c = 0; c < got.ncomp; c++)
                    EXPECT_EQ(ours[got.tq[c]], theirs[want.tq[c]]) << what << ", component " << c;

                const fx::image by_stb = fx::decode(plain), by_djpeg = t.djpeg(plain);
                const fx::image src_by_djpeg = t.djpeg(src);
                ASSERT_EQ(by_djpeg.w, img.w) << what;
                ASSERT_EQ(by_djpeg.h, img.h) << what;
                ASSERT_EQ(by_stb.w, img.w) << what;
                ASSERT_EQ(by_stb.h, img.h) << what;
                EXPECT_LE((double)plain.size() / (double)src.size(), 1.1) << what;
                // cjpeg given the same pixels, tables and sampling, with
                // Huffman tables of its own making, as the yardstick.  Its
                // integer DCT is the source's, so that at 4:4:4 it finds
                // the source's very coefficients again; ours comes close.
                const fx::bytes peer = t.cjpeg(decoded, std::string(sm.cjpeg) + " -optimize -qslots 0,1 -qtables " +
                                                            qtables_file(t, {as_table(s.quant[0]), as_table(s.quant[1])}));
                const double to_peer = (double)plain.size() / (double)peer.size();
                EXPECT_GE(to_peer, 0.9) << what;
                EXPECT_LE(to_peer, 1.05) << what;
                const double peer_db = psnr(fx::decode(peer), decoded);
                EXPECT_GE(psnr(by_stb, decoded), std::min(peer_db - 3, 50.0)) << what;
                EXPECT_GE(psnr(by_djpeg, src_by_djpeg), 35.0) << what;
            }
        }
    }
}

// Quantisers above 255 are written as 16-bit values in an SOF1 frame.
TEST(JpegReencode, SixteenBitTables)
{
    NEED("cjpeg");
    NEED("djpeg");
    tools t;
    const fx::image img = photo(64, 40);
    const fx::bytes src = t.cjpeg(img, "-sample 2x2 -quality 3");
    jpeg_settings s;
    ASSERT_EQ(jpeg_settings_of(src.data(), src.size(), &s), 1);
    ASSERT_EQ(s.precision16, 1);
    const fx::bytes out = encode(fx::decode(src), s);
    EXPECT_EQ(sof(out).marker, 0xC1u);
    EXPECT_EQ(dqt(out), dqt(src));
    const fx::bytes seg = headers(out)[1].second;  // APP0, then DQT
    EXPECT_EQ(seg[0], 0x10);                       // 16-bit values, table 0
    EXPECT_EQ(t.djpeg(out).w, img.w);
    EXPECT_GE(psnr(fx::decode(out), fx::decode(src)), 30.0);
}

// The picture placed with its sides swapped and written with the settings
// transposed is as large as the source and as close to the placed pixels.
TEST(JpegReencode, TransposedPictureWithTransposedSettings)
{
    NEED("cjpeg");
    tools t;
    const fx::bytes src = t.cjpeg(photo(96, 64), "-sample 2x1 -qtables " + qtables_file(t) + " -qslots 0,1");
    const fx::image placed = fx::place(fx::decode(src), fx::TRANSPOSE);
    jpeg_settings s;
    ASSERT_EQ(jpeg_settings_of(src.data(), src.size(), &s), 1);
    jpeg_settings_transposed(&s);
    const fx::bytes out = encode(placed, s);
    EXPECT_EQ(sof(out).hv[0], 0x12);
    EXPECT_LE((double)out.size() / (double)src.size(), 1.1);
    EXPECT_GE(psnr(fx::decode(out), placed), 38.0);
}

TEST(JpegReencode, RefusesWhatItCannotWrite)
{
    jpeg_settings s;
    memset(&s, 0, sizeof s);
    s.ncomp = 3;
    s.h = s.v = 1;
    for (int k = 0; k < 64; k++)
        s.quant[0][k] = s.quant[1][k] = 8;
    const fx::image img = photo(8, 8);
    ASSERT_FALSE(encode(img, s).empty());

    jpeg_settings bad = s;
    bad.quant[1][63] = 0;
    EXPECT_TRUE(encode(img, bad).empty()) << "a quantiser of 0";
    bad = s;
    bad.ncomp = 2;
    EXPECT_TRUE(encode(img, bad).empty()) << "2 components";
    bad = s;
    bad.h = 3;
    EXPECT_TRUE(encode(img, bad).empty()) << "h 3";
    fx::bytes out;
    byte_sink sink{append, &out};
    row_source wide{65536, 1, strip_rows, nullptr};
    EXPECT_EQ(jpeg_write_settings(&wide, &sink, &s), 0);
    EXPECT_TRUE(out.empty());
}

// --- files the encoder cannot take, and damaged headers -------------------------

TEST(JpegSettings, NoneForFilesTheEncoderCannotTake)
{
    NEED("cjpeg");
    tools t;
    const fx::image img = photo(32, 32);
    const std::string q = qtables_file(t);
    const struct {
        const char *name, *cjpeg;
    } cases[] = {
        {"luma 2x2, chroma 2x1", "-sample 2x2,2x1,2x1"},
        {"Cb 1x1, Cr 2x1", "-sample 2x2,1x1,2x1"},
        {"luma 4x1", "-sample 4x1"},
        {"luma 1x1, chroma 2x2", "-sample 1x1,2x2,2x2"},
        {"Cb and Cr on different tables", nullptr},
    };
    for (auto &c : cases) {
        const std::string opts = c.cjpeg ? c.cjpeg : ("-qtables " + q + " -qslots 0,1,0");
        const fx::bytes f = t.cjpeg(img, opts);
        ASSERT_FALSE(f.empty()) << c.name;
        jpeg_settings s;
        EXPECT_EQ(jpeg_settings_of(f.data(), f.size(), &s), 0) << c.name;
    }
    if (have("convert-im6.q16")) {
        fx::write_file(t.dir / "in.png", fx::png_bytes(img));
        fx::bytes f;
        ASSERT_TRUE(run("convert-im6.q16 " + t.dir / "in.png" + " -colorspace CMYK jpeg:-", &f));
        ASSERT_EQ(sof(f).ncomp, 4);
        jpeg_settings s;
        EXPECT_EQ(jpeg_settings_of(f.data(), f.size(), &s), 0) << "CMYK";
    }
}

// A header of our own: SOI, segments, SOS.
fx::bytes file_of(const std::vector<fx::bytes> &segments)
{
    fx::bytes f = {0xFF, 0xD8};
    for (auto &s : segments)
        f.insert(f.end(), s.begin(), s.end());
    const fx::bytes sos = fx::segment(0xDA, {1, 1, 0, 0, 63, 0});
    f.insert(f.end(), sos.begin(), sos.end());
    return f;
}

// A DQT segment of one table of 8 or 16-bit values.
fx::bytes dqt_segment(int id, int wide, unsigned value)
{
    fx::bytes c = {(unsigned char)(wide << 4 | id)};
    for (int k = 0; k < 64; k++) {
        if (wide)
            c.push_back((unsigned char)(value >> 8));
        c.push_back((unsigned char)value);
    }
    return fx::segment(0xDB, c);
}

// A frame header: marker, precision, then (H << 4 | V, Tq) per component.
fx::bytes sof_segment(unsigned marker, int precision, const std::vector<std::pair<int, int>> &comps)
{
    fx::bytes c = {(unsigned char)precision, 0, 8, 0, 8, (unsigned char)comps.size()};
    for (size_t i = 0; i < comps.size(); i++) {
        c.push_back((unsigned char)(i + 1));
        c.push_back((unsigned char)comps[i].first);
        c.push_back((unsigned char)comps[i].second);
    }
    return fx::segment(marker, c);
}

TEST(JpegSettings, HeadersBuiltByHand)
{
    const fx::bytes q0 = dqt_segment(0, 0, 7), q1 = dqt_segment(1, 0, 9);
    const fx::bytes colour = sof_segment(0xC0, 8, {{0x22, 0}, {0x11, 1}, {0x11, 1}});
    const fx::bytes good = file_of({q0, q1, colour});
    jpeg_settings s;
    ASSERT_EQ(jpeg_settings_of(good.data(), good.size(), &s), 1);
    EXPECT_EQ(s.quant[0][0], 7);
    EXPECT_EQ(s.quant[1][63], 9);

    // What a reader must get past: fill bytes before a marker, a marker
    // without a length, a table defined twice (the last counts), a grey
    // frame of 2 x 2 (one component is coded block by block).
    {
        fx::bytes f = file_of({q1, dqt_segment(0, 0, 3), q0, colour});
        f.insert(f.begin() + 2, {0xFF, 0xFF, 0xFF, 0x01});
        ASSERT_EQ(jpeg_settings_of(f.data(), f.size(), &s), 1);
        EXPECT_EQ(s.quant[0][5], 7);
        const fx::bytes grey = file_of({q1, sof_segment(0xC2, 8, {{0x22, 1}})});
        ASSERT_EQ(jpeg_settings_of(grey.data(), grey.size(), &s), 1);
        EXPECT_EQ(s.ncomp, 1);
        EXPECT_EQ(s.h * 16 + s.v, 0x11);
        EXPECT_EQ(s.quant[0][0], 9);
        const fx::bytes wide = file_of({dqt_segment(0, 1, 300), q1, colour});
        ASSERT_EQ(jpeg_settings_of(wide.data(), wide.size(), &s), 1);
        EXPECT_EQ(s.quant[0][10], 300);
        EXPECT_EQ(s.precision16, 1);
    }

    fx::bytes cut_dqt = q0;
    cut_dqt.pop_back();
    cut_dqt[3]--;  // a segment that holds one value less than its table
    fx::bytes long_sof = colour;
    long_sof[3]++;
    long_sof.push_back(0);
    const struct {
        const char *name;
        fx::bytes file;
    } cases[] = {
        {"empty", {}},
        {"SOI alone", {0xFF, 0xD8}},
        {"not SOI", fx::bytes(good.begin() + 2, good.end())},
        {"no frame before the scan", file_of({q0, q1})},
        {"end of image before any scan", {0xFF, 0xD8, 0xFF, 0xD9}},
        {"a table past the segment", file_of({cut_dqt, q1, colour})},
        {"a frame longer than its components", file_of({q0, q1, long_sof})},
        {"a segment past the end", fx::bytes(good.begin(), good.begin() + 40)},
        {"a length that does not count itself", {0xFF, 0xD8, 0xFF, 0xE0, 0, 1, 0, 0}},
        {"a marker cut short", {0xFF, 0xD8, 0xFF}},
        {"junk between segments", file_of({q0, {0x00}, q1, colour})},
        {"table 4", file_of({dqt_segment(4, 0, 7), q1, colour})},
        {"values of 24 bits", file_of({dqt_segment(0, 2, 7), q1, colour})},
        {"a table never defined", file_of({q0, colour})},
        {"a quantiser of 0", file_of({dqt_segment(0, 0, 0), q1, colour})},
        {"12-bit samples", file_of({q0, q1, sof_segment(0xC1, 12, {{0x22, 0}, {0x11, 1}, {0x11, 1}})})},
        {"lossless", file_of({q0, q1, sof_segment(0xC3, 8, {{0x11, 0}, {0x11, 1}, {0x11, 1}})})},
        {"hierarchical", file_of({q0, q1, sof_segment(0xC5, 8, {{0x11, 0}, {0x11, 1}, {0x11, 1}})})},
        {"two frames", file_of({q0, q1, colour, colour})},
        {"2 components", file_of({q0, q1, sof_segment(0xC0, 8, {{0x11, 0}, {0x11, 1}})})},
        {"4 components", file_of({q0, q1, sof_segment(0xC0, 8, {{0x11, 0}, {0x11, 1}, {0x11, 1}, {0x11, 0}})})},
        {"sampling 0", file_of({q0, q1, sof_segment(0xC0, 8, {{0x02, 0}, {0x11, 1}, {0x11, 1}})})},
        {"table number 200", file_of({q0, q1, sof_segment(0xC0, 8, {{0x11, 200}, {0x11, 1}, {0x11, 1}})})},
    };
    for (auto &c : cases) {
        // A block of exactly the file's size, so that a read past its end
        // faults under the sanitizers and valgrind.
        unsigned char *copy = (unsigned char *)malloc(c.file.size() + !c.file.size());
        if (!c.file.empty())
            memcpy(copy, c.file.data(), c.file.size());
        jpeg_settings untouched;
        memset(&untouched, 0xAB, sizeof untouched);
        jpeg_settings got = untouched;
        EXPECT_EQ(jpeg_settings_of(copy, c.file.size(), &got), 0) << c.name;
        EXPECT_EQ(memcmp(&got, &untouched, sizeof got), 0) << c.name;
        free(copy);
    }
}

}  // namespace
