// Test fixtures: pictures from known pixels, files in a scratch directory,
// and JPEG EXIF segments put together byte by byte.
#ifndef QUILM_TEST_FIXTURES_H
#define QUILM_TEST_FIXTURES_H

#include <stdint.h>

#include <string>
#include <vector>

namespace fx {

using bytes = std::vector<unsigned char>;

// An RGBA picture, rows top to bottom.
struct image {
    int w = 0, h = 0;
    bytes px;
    const unsigned char *at(int x, int y) const { return &px[((size_t)y * w + x) * 4]; }
    unsigned char *at(int x, int y) { return &px[((size_t)y * w + x) * 4]; }
};

bool operator==(const image &a, const image &b);
std::string describe(const image &img);

// w x h pixels, each different from every other: R and G count the column
// and row, B mixes both, alpha 255 except a transparent pixel at (1, 0).
image pattern(int w, int h);
// Rows of pattern(3, 2)'s pixels by letter: a b c are its first row,
// d e f its second, and '/' starts a new row ("cf/be/ad" is its quarter
// turn).
image from_letters(const std::string &rows);
// Smooth colours that survive JPEG coding almost unchanged.
image smooth(int w, int h);
image solid(int w, int h, unsigned r, unsigned g, unsigned b, unsigned a = 255);

// The eight placements by their output mapping, written independently of
// the library: a reference for its transforms.
enum placement { TURN90, TURN180, TURN270, FLIP_H, FLIP_V, TRANSPOSE, TRANSVERSE };
image place(const image &src, placement p);

bytes read_file(const std::string &path);
void write_file(const std::string &path, const bytes &data);
bool exists(const std::string &path);

// The standard output of `command`, run by the shell, and whether it
// exited with 0; and whether a program is on the PATH.
bool command_output(const std::string &command, bytes *out);
bool have_program(const std::string &name);

void write_png(const std::string &path, const image &img);
void write_bmp(const std::string &path, const image &img);
bytes png_bytes(const image &img);
bytes jpeg_bytes(const image &img, int quality = 92);
bytes bmp_bytes(const image &img);
// The first n bytes.
bytes head(const bytes &b, size_t n);
// Offset of the first marker FF m in a JPEG, or 0.
size_t marker(const bytes &jpeg, unsigned m);
// Overwrites the 4 bytes at `at` with v, most or least significant first.
void put_be32(bytes &b, size_t at, uint32_t v);
void put_le32(bytes &b, size_t at, uint32_t v);

// The file decoded to RGBA; w == 0 if it cannot be decoded.
image decode(const std::string &path);
image decode(const bytes &data);

// A scratch directory, removed with everything in it.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// --- EXIF -----------------------------------------------------------------

// Fields in a TIFF byte order.
void put16(bytes &b, bool big, unsigned v);
void put32(bytes &b, bool big, uint32_t v);

// A 12-byte IFD entry: tag, type, count and the value field (a SHORT value
// in its first two bytes, the other two zero).
bytes ifd_entry(bool big, unsigned tag, unsigned type, uint32_t count, unsigned short_value);
bytes orientation_entry(bool big, unsigned value, unsigned type = 3);

// TIFF data: byte-order mark, 42, IFD0 offset 8, then IFD0 with the given
// entries and a next-IFD offset of 0.
bytes tiff_block(bool big, const std::vector<bytes> &entries);

// An APP1 segment: FF E1, length (2 + 6 + payload), "Exif\0\0", payload.
bytes app1_exif(const bytes &tiff);
// A segment with marker code m and contents c: FF m, length, c.
bytes segment(unsigned m, const bytes &contents);

// The JPEG with `seg` put right after its start-of-image marker.
bytes insert_after_soi(const bytes &jpeg, const bytes &seg);
// A JPEG of `img` carrying IFD0 with one Orientation entry.
bytes jpeg_with_orientation(const image &img, unsigned value, bool big = false);
// Offset of the Orientation value bytes inside a file made by
// jpeg_with_orientation.
size_t orientation_value_offset(const bytes &jpeg);

}  // namespace fx

#endif
