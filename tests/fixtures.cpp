/*
 * Makes test pictures by formula, runs them through the codec's writers and decoder, and builds
 * TIFF and JPEG segment bytes by hand. A picture goes from a generator to an encoder and then to
 * write_file, and comes back through read_file and decode. EXIF data is nested from the inside
 * out: ifd_entry, tiff_block, app1_exif, insert_after_soi. Calls share no state. A missing or
 * undecodable file comes back empty, while failed writes throw.
 */
#include "fixtures.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "codec.h"

namespace fx {

bool operator==(const image &a, const image &b)
{
    return a.w == b.w && a.h == b.h && a.px == b.px;
}

std::string describe(const image &img)
{
    std::ostringstream o;
    o << img.w << "x" << img.h;
    return o.str();
}

// The odd factors 7 and 11 make R and G repeat only after 256 columns or rows, so pixels are
// distinct up to 256 x 256. Pixel (2, 1) is 15, 13, 14, 255.
image pattern(int w, int h)
{
    image img;
    img.w = w;
    img.h = h;
    img.px.resize((size_t)w * h * 4);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            unsigned char *p = img.at(x, y);
            p[0] = (unsigned char)(x * 7 + 1);
            p[1] = (unsigned char)(y * 11 + 2);
            p[2] = (unsigned char)(x * 3 + y * 5 + 3);
            p[3] = (x == 1 && y == 0) ? 0 : 255;
        }
    return img;
}

image from_letters(const std::string &rows)
{
    const image src = pattern(3, 2);
    image out;
    out.h = 1;
    for (char ch : rows) {
        if (ch == '/') {
            out.h++;
            continue;
        }
        // Only 'a' to 'f' index inside the 3 x 2 source: 'e' gives n = 4, so column 1, row 1.
        int n = ch - 'a';
        const unsigned char *p = src.at(n % 3, n / 3);
        out.px.insert(out.px.end(), p, p + 4);
    }
    // The width comes from the total, so rows must be equally long: "cf/be/ad" has 24 bytes, and
    // 24 / 4 / 3 = 2.
    out.w = (int)(out.px.size() / 4 / out.h);
    return out;
}

image smooth(int w, int h)
{
    image img;
    img.w = w;
    img.h = h;
    img.px.resize((size_t)w * h * 4);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            unsigned char *p = img.at(x, y);
            // Ramps from 40 to 200, so 5 columns give 40, 80, 120, 160, 200. A side of 1 divides
            // by 1 instead of 0.
            p[0] = (unsigned char)(40 + 160 * x / (w > 1 ? w - 1 : 1));
            p[1] = (unsigned char)(40 + 160 * y / (h > 1 ? h - 1 : 1));
            p[2] = 120;
            p[3] = 255;
        }
    return img;
}

image solid(int w, int h, unsigned r, unsigned g, unsigned b, unsigned a)
{
    image img;
    img.w = w;
    img.h = h;
    img.px.resize((size_t)w * h * 4);
    for (size_t i = 0; i < img.px.size(); i += 4) {
        img.px[i] = (unsigned char)r;
        img.px[i + 1] = (unsigned char)g;
        img.px[i + 2] = (unsigned char)b;
        img.px[i + 3] = (unsigned char)a;
    }
    return img;
}

// Walks the output and fetches each pixel from the source, so no output pixel is left unset.
image place(const image &src, placement p)
{
    const int W = src.w, H = src.h;
    const bool swap = p == TURN90 || p == TURN270 || p == TRANSPOSE || p == TRANSVERSE;
    image out;
    out.w = swap ? H : W;
    out.h = swap ? W : H;
    out.px.resize(src.px.size());
    for (int y = 0; y < out.h; y++)
        for (int x = 0; x < out.w; x++) {
            int sx = 0, sy = 0;
            switch (p) {
            // For a 3 x 2 source, output (0, 0) reads (2, 0): the top right corner moves to the
            // top left, a counter-clockwise turn.
            case TURN90: sx = W - 1 - y; sy = x; break;
            case TURN180: sx = W - 1 - x; sy = H - 1 - y; break;
            case TURN270: sx = y; sy = H - 1 - x; break;
            case FLIP_H: sx = W - 1 - x; sy = y; break;
            case FLIP_V: sx = x; sy = H - 1 - y; break;
            case TRANSPOSE: sx = y; sy = x; break;
            case TRANSVERSE: sx = W - 1 - y; sy = H - 1 - x; break;
            }
            memcpy(out.at(x, y), src.at(sx, sy), 4);
        }
    return out;
}

bytes read_file(const std::string &path)
{
    bytes b;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return b;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        b.insert(b.end(), buf, buf + n);
    fclose(f);
    return b;
}

void write_file(const std::string &path, const bytes &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        throw std::runtime_error("cannot create " + path);
    // data() may be null for an empty vector, so the write is skipped and a zero-length file
    // remains.
    if (!data.empty() && fwrite(data.data(), 1, data.size(), f) != data.size())
        throw std::runtime_error("cannot write " + path);
    fclose(f);
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool command_output(const std::string &command, bytes *out)
{
    out->clear();
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return false;
    unsigned char buf[65536];
    size_t n;
    // Reads to the end before pclose, so the command can't block on a full pipe. The output is
    // kept even when the result is false.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out->insert(out->end(), buf, buf + n);
    const int status = pclose(p);
    // The exit code has meaning only after a normal exit; death by a signal counts as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool have_program(const std::string &name)
{
    return system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

static void append(void *context, const void *data, size_t size)
{
    bytes *b = (bytes *)context;
    b->insert(b->end(), (const unsigned char *)data, (const unsigned char *)data + size);
}

// The codecs' own writers and decoder, the reference for the library's.
static quilm::byte_sink into(bytes *b)
{
    // The sink holds a pointer to b, so the vector must outlive it.
    return quilm::byte_sink{append, b};
}

bytes png_bytes(const image &img)
{
    bytes b;
    const quilm::byte_sink out = into(&b);
    quilm::stb_write_png(&out, img.w, img.h, img.px.data());
    return b;
}

bytes jpeg_bytes(const image &img, int quality)
{
    bytes b;
    const quilm::byte_sink out = into(&b);
    quilm::stb_write_jpg(&out, img.w, img.h, img.px.data(), quality);
    return b;
}

bytes bmp_bytes(const image &img)
{
    bytes b;
    const quilm::byte_sink out = into(&b);
    quilm::stb_write_bmp(&out, img.w, img.h, img.px.data());
    return b;
}

bytes head(const bytes &b, size_t n)
{
    // n must not exceed b.size().
    return bytes(b.begin(), b.begin() + (long)n);
}

size_t marker(const bytes &jpeg, unsigned m)
{
    // Starting past the two-byte start-of-image marker keeps 0 free to mean "not found". Bytes are
    // scanned without following segment lengths, so a matching pair inside a payload counts too.
    for (size_t i = 2; i + 1 < jpeg.size(); i++)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == m)
            return i;
    return 0;
}

void put_be32(bytes &b, size_t at, uint32_t v)
{
    // Needs at + 4 <= b.size(), as nothing is appended. 15000 becomes 00 00 3A 98.
    for (int k = 0; k < 4; k++)
        b[at + k] = (unsigned char)(v >> (24 - 8 * k));
}

void put_le32(bytes &b, size_t at, uint32_t v)
{
    for (int k = 0; k < 4; k++)
        b[at + k] = (unsigned char)(v >> (8 * k));
}

void write_png(const std::string &path, const image &img)
{
    write_file(path, png_bytes(img));
}

void write_bmp(const std::string &path, const image &img)
{
    write_file(path, bmp_bytes(img));
}

image decode(const bytes &data)
{
    image img;
    int w = 0, h = 0;
    const char *reason = nullptr;
    unsigned char *px = quilm::stb_decode_memory(data.data(), data.size(), &w, &h, &reason);
    if (!px)
        return img;
    img.w = w;
    img.h = h;
    img.px.assign(px, px + (size_t)w * h * 4);
    // The decoder's buffer belongs to the caller, so it is released once the pixels are copied.
    free(px);
    return img;
}

image decode(const std::string &path)
{
    return exists(path) ? decode(read_file(path)) : image();
}

temp_dir::temp_dir()
{
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/quilm-test-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path = buf.data();
}

temp_dir::~temp_dir()
{
    std::error_code ec;
    // The error_code overload reports failure without throwing, since an exception leaving a
    // destructor would end the test program.
    std::filesystem::remove_all(path, ec);
}

void put16(bytes &b, bool big, unsigned v)
{
    unsigned char hi = (unsigned char)(v >> 8), lo = (unsigned char)v;
    b.push_back(big ? hi : lo);
    b.push_back(big ? lo : hi);
}

void put32(bytes &b, bool big, uint32_t v)
{
    // The halves must follow the byte order too: 8 is 00 00 00 08 or 08 00 00 00.
    if (big) {
        put16(b, true, v >> 16);
        put16(b, true, v & 0xFFFF);
    } else {
        put16(b, false, v & 0xFFFF);
        put16(b, false, v >> 16);
    }
}

bytes ifd_entry(bool big, unsigned tag, unsigned type, uint32_t count, unsigned short_value)
{
    bytes e;
    put16(e, big, tag);
    put16(e, big, type);
    put32(e, big, count);
    // The SHORT sits at the front of the field in both orders: big-endian 6 is 00 06 00 00, where
    // put32 would give 00 00 00 06.
    put16(e, big, short_value);
    e.push_back(0);
    e.push_back(0);
    return e;
}

bytes orientation_entry(bool big, unsigned value, unsigned type)
{
    return ifd_entry(big, 0x0112, type, 1, value);
}

bytes tiff_block(bool big, const std::vector<bytes> &entries)
{
    bytes t = big ? bytes{'M', 'M'} : bytes{'I', 'I'};
    put16(t, big, 42);
    // IFD0 follows directly: 2 bytes of mark, 2 for 42 and 4 for this offset make 8.
    put32(t, big, 8);
    put16(t, big, (unsigned)entries.size());
    for (const bytes &e : entries)
        t.insert(t.end(), e.begin(), e.end());
    put32(t, big, 0);
    return t;
}

bytes segment(unsigned m, const bytes &contents)
{
    bytes s = {0xFF, (unsigned char)m};
    // JPEG lengths are big-endian whatever the TIFF order, and count their own two bytes. One
    // orientation entry gives 6 + 26 bytes of contents, so 34. Contents over 65533 bytes don't
    // fit.
    put16(s, true, (unsigned)(contents.size() + 2));
    s.insert(s.end(), contents.begin(), contents.end());
    return s;
}

bytes app1_exif(const bytes &tiff)
{
    bytes c = {'E', 'x', 'i', 'f', 0, 0};
    c.insert(c.end(), tiff.begin(), tiff.end());
    return segment(0xE1, c);
}

bytes insert_after_soi(const bytes &jpeg, const bytes &seg)
{
    // Also keeps jpeg.size() - 2 below from wrapping around.
    if (jpeg.size() < 2)
        throw std::runtime_error("no start-of-image marker");
    bytes out(jpeg.size() + seg.size());
    memcpy(out.data(), jpeg.data(), 2);
    memcpy(out.data() + 2, seg.data(), seg.size());
    memcpy(out.data() + 2 + seg.size(), jpeg.data() + 2, jpeg.size() - 2);
    return out;
}

bytes jpeg_with_orientation(const image &img, unsigned value, bool big)
{
    return insert_after_soi(jpeg_bytes(img),
                            app1_exif(tiff_block(big, {orientation_entry(big, value)})));
}

size_t orientation_value_offset(const bytes &jpeg)
{
    static const unsigned char id[6] = {'E', 'x', 'i', 'f', 0, 0};
    for (size_t i = 0; i + 6 <= jpeg.size(); i++)
        if (memcmp(&jpeg[i], id, 6) == 0)
            return i + 6 + 8 + 2 + 8;  // TIFF header, entry count, tag/type/count
    throw std::runtime_error("no EXIF segment");
}

}  // namespace fx
