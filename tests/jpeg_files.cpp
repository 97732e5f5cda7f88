// JPEG files from known coefficients, and from the peer tools.
#include "jpeg_files.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <map>

namespace fx {

// The place in row order of the k-th coefficient in zigzag order: natural[2] is 8, the first of
// the second row. Blocks and factors are kept in row order here and go through this table when
// written.
static const int natural[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

int coef_picture::h_max() const
{
    // A component alone is coded without interleaving, so its own factors do not count and its MCU
    // is one block.
    return ncomp == 1 ? 1 : std::max({hs[0], hs[1], hs[2]});
}

int coef_picture::v_max() const
{
    return ncomp == 1 ? 1 : std::max({vs[0], vs[1], vs[2]});
}

int coef_picture::mcus_w() const
{
    // Rounds up to whole MCUs: 33 pixels at a largest factor of 2 give (33 + 15) / 16 = 3.
    return (w + 8 * h_max() - 1) / (8 * h_max());
}

int coef_picture::mcus_h() const
{
    return (h + 8 * v_max() - 1) / (8 * v_max());
}

int coef_picture::blocks_w(int c) const
{
    // One component has just the blocks that cover the picture. Three are filled up to whole MCUs:
    // 17 pixels at 2x1 give 2 MCUs and 4 luma blocks, of which 3 hold picture.
    return ncomp == 1 ? (w + 7) / 8 : mcus_w() * hs[c];
}

int coef_picture::blocks_h(int c) const
{
    return ncomp == 1 ? (h + 7) / 8 : mcus_h() * vs[c];
}

// The same arguments give the same picture. Only the first component's sampling is set, and the
// size, count and sampling must be in place before blocks_w and blocks_h are asked for.
coef_picture random_coefs(int w, int h, int ncomp, int hs0, int vs0, int restart, uint32_t seed)
{
    coef_picture p;
    p.w = w;
    p.h = h;
    p.ncomp = ncomp;
    p.hs[0] = hs0;
    p.vs[0] = vs0;
    p.restart = restart;
    for (int i = 0; i < 64; i++)
        p.quant[i] = (uint16_t)(1 + (i * 7 + seed) % 40);
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (int c = 0; c < ncomp; c++) {
        std::vector<int16_t> plane((size_t)p.blocks_w(c) * p.blocks_h(c) * 64);
        for (size_t b = 0; b < plane.size() / 64; b++) {
            int16_t *blk = &plane[b * 64];
            blk[0] = (int16_t)((int)(next() % 2001) - 1000);
            const unsigned kind = next() % 8;
            if (kind == 0)
                continue;  // DC alone
            for (int k = 1; k < 64; k++) {
                // Dense at the start, sparse (long runs) further on.
                const unsigned odds = kind == 1 ? 1 : k < 10 ? 3 : 24;
                if (next() % odds)
                    continue;
                // Up to 4 bits as a rule and sometimes up to 10, so values reach 1023, the largest
                // AC coefficient of baseline coding.
                const int bits = 1 + (int)(next() % (next() % 4 ? 4 : 10));
                int v = (int)(next() % (1u << bits));
                // A zero would lengthen the run instead of coding a value.
                if (v == 0)
                    v = 1;
                blk[natural[k]] = (int16_t)(next() & 1 ? v : -v);
            }
            // Position 63 is last in both orders, so such a block ends without an end-of-block
            // symbol.
            if (kind == 2)
                blk[63] = (int16_t)(next() & 1 ? 1023 : -1);
        }
        p.planes.push_back(plane);
    }
    return p;
}

namespace {

// Collects bits, highest first, into bytes; acc holds the n bits, fewer than 8, not yet written.
struct bit_writer {
    bytes out;
    uint32_t acc = 0;
    int n = 0;
    void put(uint32_t v, int len)
    {
        for (int i = len - 1; i >= 0; i--) {
            acc = acc << 1 | (v >> i & 1);
            if (++n == 8) {
                out.push_back((unsigned char)acc);
                // A data byte of 0xFF is followed by 0, so that a decoder does not take it for a
                // marker.
                if (acc == 0xFF)
                    out.push_back(0);
                acc = 0;
                n = 0;
            }
        }
    }
    void pad()
    {
        // Fills the byte with ones. At most 7 are needed, and none when n is 0. Going through
        // put() keeps the stuffing should the last byte become 0xFF.
        if (n)
            put(0x7F, 8 - n);
    }
};

// The bits in the magnitude of v: 0 has none, and 5 and -5 both have 3.
int size_of(int v)
{
    int s = 0;
    for (int a = v < 0 ? -v : v; a; a >>= 1)
        s++;
    return s;
}

// A Huffman table for the symbols seen: the most frequent first, on codes
// from 1 bit upwards, the rest pushed towards 16 bits as the code space
// runs out; one code point stays unused, so no code is all ones.
struct huffman_table {
    // Both are indexed by symbol. A symbol that was not counted keeps length 0, and put() would
    // write nothing for it.
    std::vector<int> length = std::vector<int>(256), code = std::vector<int>(256);
    unsigned char counts[16] = {};
    std::vector<unsigned char> values;

    explicit huffman_table(const std::map<int, int> &freq)
    {
        std::vector<std::pair<int, int>> order;
        // Counts are negated so that a plain sort puts the largest first, with ties going to the
        // smaller symbol.
        for (auto &f : freq)
            order.push_back({-f.second, f.first});
        std::sort(order.begin(), order.end());
        // The code space in 16-bit code points, of which a code of length l takes 65536 >> l.
        long room = 65536;
        const int n = (int)order.size();
        std::vector<std::pair<int, int>> by_length;
        for (int i = 0; i < n; i++) {
            // One point for each symbol still to come and one that stays unused. Lengthening a
            // code until that much is left means the next symbol always fits in 16 bits at worst.
            // Three symbols get lengths 1, 2 and 3 and leave 8192 points.
            const long later = n - i - 1 + 1;
            int l = 1 + i % 16;
            while ((65536L >> l) > room - later)
                l++;
            room -= 65536L >> l;
            by_length.push_back({l, order[i].second});
        }
        // The starting length goes back to 1 after 16 symbols, so lengths need not rise with i,
        // while codes are handed out from the shortest up.
        std::stable_sort(by_length.begin(), by_length.end(),
                         [](auto &a, auto &b) { return a.first < b.first; });
        int c = 0, len = 1;
        for (auto &e : by_length) {
            // A longer code continues from the next free one with zeros added: lengths 1, 2 and 3
            // give 0, 10 and 110. A decoder rebuilds the same codes from counts and values alone.
            while (len < e.first) {
                c <<= 1;
                len++;
            }
            length[e.second] = len;
            code[e.second] = c++;
            counts[len - 1]++;
            values.push_back((unsigned char)e.second);
        }
    }
    void put(bit_writer &w, int sym) const { w.put((uint32_t)code[sym], length[sym]); }
};

// Each block's symbols in coding order: DC size, then per coefficient
// (run << 4 | size), 0xF0 for sixteen zeros, 0 for the end.
template <typename F>
void block_symbols(const int16_t *blk, int dc_diff, F emit)
{
    emit(true, size_of(dc_diff), dc_diff);
    // The last nonzero coefficient in zigzag order, or 0 when there is only DC. Zeros after it are
    // covered by the end symbol.
    int last = 63;
    while (last > 0 && blk[natural[last]] == 0)
        last--;
    int run = 0;
    for (int k = 1; k <= last; k++) {
        const int v = blk[natural[k]];
        if (v == 0) {
            run++;
            continue;
        }
        // A symbol holds a run of at most 15. Thirty-five zeros and then a 5 become 0xF0, 0xF0 and
        // 0x33: three zeros left, size 3.
        for (; run >= 16; run -= 16)
            emit(false, 0xF0, 0);
        emit(false, run << 4 | size_of(v), v);
        run = 0;
    }
    if (last < 63)
        emit(false, 0, 0);
}

void put_segment(bytes &out, unsigned m, const bytes &body)
{
    out.push_back(0xFF);
    out.push_back((unsigned char)m);
    // The length counts its own two bytes but not the marker, so a body can have at most 65533.
    out.push_back((unsigned char)((body.size() + 2) >> 8));
    out.push_back((unsigned char)(body.size() + 2));
    out.insert(out.end(), body.begin(), body.end());
}

}  // namespace

bytes jpeg_from_coefs(const coef_picture &pic)
{
    // The blocks in coding order, with their component.
    std::vector<std::pair<int, const int16_t *>> order;
    // Where each MCU begins in order, with the end of the last one added after the loops, so that
    // MCU m is always the span from m to m + 1.
    std::vector<int> mcu_starts;
    if (pic.ncomp == 1) {
        for (int b = 0; b < pic.blocks_w(0) * pic.blocks_h(0); b++) {
            // Each block of a lone component is an MCU, so the restart interval counts blocks.
            mcu_starts.push_back((int)order.size());
            order.push_back({0, &pic.planes[0][(size_t)b * 64]});
        }
    } else {
        for (int my = 0; my < pic.mcus_h(); my++)
            for (int mx = 0; mx < pic.mcus_w(); mx++) {
                mcu_starts.push_back((int)order.size());
                for (int c = 0; c < 3; c++)
                    for (int y = 0; y < pic.vs[c]; y++)
                        for (int x = 0; x < pic.hs[c]; x++) {
                            // Within an MCU the blocks of a component go row by row, but its plane
                            // is stored in rows across the whole picture. MCU 2,1 at 2x2 in a
                            // plane 6 blocks wide has its lower left block at (1 * 2 + 1) * 6 + 2
                            // * 2 = 22.
                            const size_t at = (size_t)(my * pic.vs[c] + y) * pic.blocks_w(c) +
                                              mx * pic.hs[c] + x;
                            order.push_back({c, &pic.planes[c][at * 64]});
                        }
            }
    }
    mcu_starts.push_back((int)order.size());
    // Symbol counts per table, then the tables.
    std::map<int, int> freq[2][2];
    // Goes through all symbols in coding order. It runs twice, first to count them for the tables
    // and then to write them, so both passes see the same symbols and none lacks a code.
    auto walk = [&](auto emit) {
        int pred[3] = {};
        for (size_t m = 0; m + 1 < mcu_starts.size(); m++) {
            // DC prediction starts from 0 again at each restart, at the same MCUs before which the
            // second pass writes a marker.
            if (pic.restart && m % pic.restart == 0)
                pred[0] = pred[1] = pred[2] = 0;
            for (int i = mcu_starts[m]; i < mcu_starts[m + 1]; i++) {
                const int c = order[i].first;
                const int16_t *blk = order[i].second;
                const int dc = blk[0] * pic.dc_scale;
                block_symbols(blk, dc - pred[c], [&](bool dc, int sym, int v) { emit(m, c, dc, sym, v); });
                pred[c] = dc;
            }
        }
    };
    // The first component has its own DC and AC tables and the others share a second pair. The
    // tables are then stored flat, as 2 * t + k.
    walk([&](size_t, int c, bool dc, int sym, int) { freq[c > 0][dc ? 0 : 1][sym]++; });
    std::vector<huffman_table> tables;
    for (int t = 0; t < 2; t++)
        for (int k = 0; k < 2; k++)
            tables.emplace_back(freq[t][k]);

    bytes out = {0xFF, 0xD8};
    bytes dqt;
    // One factor above 255 makes every factor two bytes, high byte first, and sets the precision
    // in the table's head byte.
    const bool sixteen = *std::max_element(pic.quant, pic.quant + 64) > 255;
    for (int t = 0; t < (pic.ncomp > 1 ? 2 : 1); t++) {
        dqt.push_back((unsigned char)(sixteen << 4 | t));
        for (int i = 0; i < 64; i++) {
            if (sixteen)
                dqt.push_back((unsigned char)(pic.quant[natural[i]] >> 8));
            dqt.push_back((unsigned char)pic.quant[natural[i]]);
        }
    }
    put_segment(out, 0xDB, dqt);
    bytes sof = {8, (unsigned char)(pic.h >> 8), (unsigned char)pic.h, (unsigned char)(pic.w >> 8),
                 (unsigned char)pic.w, (unsigned char)pic.ncomp};
    for (int c = 0; c < pic.ncomp; c++) {
        sof.push_back((unsigned char)(c + 1));
        sof.push_back((unsigned char)(pic.ncomp == 1 ? 0x11 : pic.hs[c] << 4 | pic.vs[c]));
        sof.push_back((unsigned char)(c > 0));
    }
    put_segment(out, 0xC0, sof);
    bytes dht;
    for (int t = 0; t < (pic.ncomp > 1 ? 2 : 1); t++)
        for (int k = 0; k < 2; k++) {
            const huffman_table &ht = tables[t * 2 + k];
            dht.push_back((unsigned char)(k << 4 | t));
            dht.insert(dht.end(), ht.counts, ht.counts + 16);
            dht.insert(dht.end(), ht.values.begin(), ht.values.end());
        }
    put_segment(out, 0xC4, dht);
    if (pic.restart)
        put_segment(out, 0xDD, {(unsigned char)(pic.restart >> 8), (unsigned char)pic.restart});
    bytes sos = {(unsigned char)pic.ncomp};
    for (int c = 0; c < pic.ncomp; c++) {
        sos.push_back((unsigned char)(c + 1));
        sos.push_back((unsigned char)(c > 0 ? 0x11 : 0x00));
    }
    sos.insert(sos.end(), {0, 63, 0});
    put_segment(out, 0xDA, sos);
    bit_writer w;
    // No MCU has this number, so the first symbol counts as the start of one.
    size_t at_mcu = (size_t)-1;
    walk([&](size_t m, int c, bool dc, int sym, int v) {
        if (m != at_mcu) {
            if (pic.restart && m > 0 && m % pic.restart == 0) {
                // The marker must start on a byte, so the bits are padded first. It goes straight
                // into w.out, because put() would stuff a 0 after its 0xFF.
                w.pad();
                w.out.push_back(0xFF);
                // Numbers run from 0 to 7 and round again: with an interval of 2, MCU 2 gets 0xD0
                // and so does MCU 18.
                w.out.push_back((unsigned char)(0xD0 + (m / pic.restart - 1) % 8));
            }
            at_mcu = m;
        }
        tables[(c > 0) * 2 + (dc ? 0 : 1)].put(w, sym);
        // The low four bits are the number of value bits that follow the code, none for 0xF0 or
        // the end. A negative value is sent as v - 1: -5 has size 3 and becomes 010, the inverse
        // of 5's 101.
        const int s = sym & 15;
        if (s)
            w.put((uint32_t)(v < 0 ? v - 1 : v) & ((1u << s) - 1), s);
    });
    w.pad();
    out.insert(out.end(), w.out.begin(), w.out.end());
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}

bool have_tool(const std::string &tool)
{
    return system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The tool's output, given the input file.
static bytes run_tool(const std::string &command, const bytes &input, const std::string &suffix)
{
    temp_dir dir;
    const std::string in = dir / ("in" + suffix), out = dir / "out.jpg";
    write_file(in, input);
    // A tool that fails gives no bytes, which callers test with empty(). Its messages are
    // discarded.
    if (system((command + " -outfile " + out + " " + in + " 2>/dev/null").c_str()) != 0)
        return {};
    return read_file(out);
}

bytes cjpeg(const image &img, const std::string &args, bool grey)
{
    std::string header = (grey ? "P5\n" : "P6\n") + std::to_string(img.w) + " " +
                         std::to_string(img.h) + "\n255\n";
    bytes pnm(header.begin(), header.end());
    // Pixels have four channels here. Grey takes the first alone, and colour leaves out the
    // fourth.
    for (size_t i = 0; i < (size_t)img.w * img.h; i++)
        pnm.insert(pnm.end(), &img.px[i * 4], &img.px[i * 4] + (grey ? 1 : 3));
    return run_tool("cjpeg " + args, pnm, grey ? ".pgm" : ".ppm");
}

bytes jpegtran(const bytes &jpeg, const std::string &args)
{
    return run_tool("jpegtran " + args, jpeg, ".jpg");
}

}  // namespace fx
