// The EXIF unit on its own: reader, composition table, rewriter.
#include <gtest/gtest.h>
#include <limits.h>

#include <string>

#include "exif.h"
#include "fixtures.h"

using namespace quilm;

namespace {

using fx::bytes;

// Joins the parts in order with nothing between them, so each part must already hold its own
// marker and length; an empty part adds nothing.
bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// SOI takes offsets 0 and 1, so a segment put right behind it has its marker at 2, its length at
// 4, "Exif\0\0" at 6 and its TIFF data at 12.
const bytes SOI = {0xFF, 0xD8};
const bytes EOI = {0xFF, 0xD9};

// An APP1 EXIF segment whose IFD0 holds the given entries.
bytes exif(bool big, const std::vector<bytes> &entries)
{
    return fx::app1_exif(fx::tiff_block(big, entries));
}

struct read_result {
    int value;
    std::string msg;
};

// The buffer starts zeroed, so a reader that writes no message gives an empty string and not stray
// stack bytes.
read_result read(const bytes &data)
{
    char msg[256] = {0};
    int v = exif_parse_orientation(data.data(), data.size(), msg, sizeof msg);
    return {v, msg};
}

// APP1 "Exif\0\0" followed by raw TIFF bytes and an explicit length field.
bytes raw_app1(unsigned length_field, const bytes &tiff)
{
    // The length goes in as given, even where it disagrees with the body. A true one is 8 plus the
    // TIFF bytes: two for the field itself and six for the identifier.
    return cat({{0xFF, 0xE1, (unsigned char)(length_field >> 8), (unsigned char)length_field,
                 'E', 'x', 'i', 'f', 0, 0},
                tiff});
}

TEST(ExifReader, SegmentWalk)
{
    bytes app0 = fx::segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
    bytes xmp = fx::segment(0xE1, {'h', 't', 't', 'p', ':', '/', '/', 'n', 's', 0});
    bytes six = exif(false, {fx::orientation_entry(false, 6)});
    // Start of scan at 600: an APP0 segment fills offsets 2..599.
    bytes filler = fx::segment(0xE0, bytes(594, 0));
    // The header states a length of 12, yet the reader steps over the marker's two bytes only:
    // from 600 it comes to 602, finds 0x00 where 0xFF should be, and stops before the EXIF segment
    // behind the scan.
    bytes sos = {0xFF, 0xDA, 0x00, 0x0C, 3, 1, 0, 2, 0x11, 3, 0x11, 0, 0x3F, 0};
    // SOI's 2 bytes, the filler's marker and length, 4, and its 594 zeros make 600. The offset in
    // the "scan at 600" message depends on this sum.
    ASSERT_EQ(cat({SOI, filler}).size(), 600u);

    // A length counts its own two bytes, so 0 and 1 cannot be right. "past the end" misses by one
    // byte: the length field at 4 claims 9 bytes, up to 13, and the data ends at 12. In the fill
    // byte case FF FF is taken as the marker and E1 00 as a length of 57600. The segments with L =
    // 10 and L = 15 are two bytes short, so their lengths take in the EOI behind them and the
    // failure comes from the short TIFF data, not from the segment walk.
    const struct {
        const char *what;
        bytes data;
        int value;
        const char *msg;
    } cases[] = {
        {"SOI alone", SOI, 0, "not a JPEG file"},
        {"not SOI", {0xFF, 0xD9, 0xFF, 0xD8}, 0, "not a JPEG file"},
        {"SOI EOI", cat({SOI, EOI}), 0, "no EXIF segment found"},
        {"five bytes", {0xFF, 0xD8, 0xFF, 0xE1, 0x00}, 0, "no EXIF segment found"},
        {"not a marker", {0xFF, 0xD8, 0x00, 0xE1, 0x00, 0x10}, 0, "bad JPEG marker at 2"},
        {"APP0 then EXIF", cat({SOI, app0, six}), 6, ""},
        {"XMP then EXIF", cat({SOI, xmp, six}), 6, ""},
        {"RST and TEM carry no length", cat({SOI, {0xFF, 0xD0, 0xFF, 0x01}, six}), 6, ""},
        {"scan at 600", cat({SOI, filler, sos, six}), 0, "bad JPEG marker at 602"},
        {"EOI first", cat({SOI, EOI, six}), 0, "no EXIF segment found"},
        {"length 0", cat({SOI, {0xFF, 0xE0, 0, 0}, six}), 0, "truncated JPEG segment"},
        {"length 1", cat({SOI, {0xFF, 0xE0, 0, 1}, six}), 0, "truncated JPEG segment"},
        {"past the end", cat({SOI, {0xFF, 0xE0, 0, 9, 1, 2, 3, 4, 5, 6}}), 0,
         "truncated JPEG segment"},
        {"fill byte read as marker", cat({SOI, {0xFF, 0xFF, 0xE1, 0x00}, six}), 0,
         "truncated JPEG segment"},
        {"L = 9 is no EXIF segment", cat({SOI, raw_app1(9, {0}), six}), 6, ""},
        {"L = 10", cat({SOI, raw_app1(10, {}), EOI}), 0, "truncated EXIF"},
        {"L = 15", cat({SOI, raw_app1(15, {'I', 'I', 42, 0, 8}), EOI}), 0, "truncated EXIF"},
    };
    for (auto &c : cases) {
        read_result r = read(c.data);
        EXPECT_EQ(r.value, c.value) << c.what;
        EXPECT_EQ(r.msg, c.msg) << c.what;
    }
}

TEST(ExifReader, TiffHeaderAndIfd0Bounds)
{
    // Wraps the TIFF data in an otherwise ordinary file, so that only the TIFF bytes differ from
    // case to case.
    auto with_tiff = [](const bytes &tiff) { return cat({SOI, fx::app1_exif(tiff), EOI}); };
    // The eight header bytes alone: byte order mark, 42 and the offset of IFD0. What follows them
    // is up to the case, so the offset may point anywhere.
    auto header = [](bool big, uint32_t ifd_offset) {
        bytes t = big ? bytes{'M', 'M'} : bytes{'I', 'I'};
        fx::put16(t, big, 42);
        fx::put32(t, big, ifd_offset);
        return t;
    };
    bytes one_entry_le = fx::tiff_block(false, {fx::orientation_entry(false, 6)});
    bytes mixed_mark = fx::tiff_block(true, {fx::orientation_entry(true, 6)});
    mixed_mark[1] = 'I';  // only the first byte counts
    bytes bad_mark = one_entry_le;
    bad_mark[0] = bad_mark[1] = 'X';
    bytes bad_magic = one_entry_le;
    bad_magic[2] = 43;
    // IFD0 ending exactly at the end of the TIFF data (no next-IFD offset),
    // and one byte short of it.
    bytes exact = one_entry_le;
    // 8 bytes of header, 2 of entry count and 12 for the one entry: 22 bytes, all that is needed
    // to read the entry. The copy below has 21.
    exact.resize(8 + 2 + 12);
    bytes short_by_one = exact;
    short_by_one.pop_back();

    // IFD0 may start at 8 at the earliest, and its two count bytes must lie inside the data.
    // Offset 9 in 9 bytes of data fails this; offset 8 in 10 bytes just passes, and its count of 0
    // gives value 0 with no message. When the count can be read but the entries do not fit, the
    // message is "truncated IFD" instead.
    const struct {
        const char *what;
        bytes tiff;
        int value;
        const char *msg;
    } cases[] = {
        {"little-endian 6", one_entry_le, 6, ""},
        {"big-endian 6", fx::tiff_block(true, {fx::orientation_entry(true, 6)}), 6, ""},
        {"MI is big-endian", mixed_mark, 6, ""},
        {"XX", bad_mark, 0, "bad EXIF byte order"},
        {"magic 43", bad_magic, 0, "bad EXIF TIFF magic"},
        {"offset 0", cat({header(false, 0), bytes(12, 0)}), 0, "bad IFD offset"},
        {"offset 7", cat({header(true, 7), bytes(12, 0)}), 0, "bad IFD offset"},
        {"offset top bit", cat({header(false, 0x80000008u), bytes(12, 0)}), 0, "bad IFD offset"},
        {"count past the end", cat({header(false, 9), {0}}), 0, "bad IFD offset"},
        {"O + 2 = T, no entries", cat({header(false, 8), {0, 0}}), 0, ""},
        {"entries end at the end", exact, 6, ""},
        {"entries one byte past", short_by_one, 0, "truncated IFD"},
    };
    for (auto &c : cases) {
        read_result r = read(with_tiff(c.tiff));
        EXPECT_EQ(r.value, c.value) << c.what;
        EXPECT_EQ(r.msg, c.msg) << c.what;
    }
}

TEST(ExifReader, WhichEntryGivesTheValue)
{
    // The reader takes the first entry that has both tag 0x0112 and type 3 (SHORT), and passes
    // over a LONG one with the same tag. It does not check the range, so 9 and 65535 come back as
    // stored and the caller has to deal with them.
    const struct {
        const char *what;
        std::vector<bytes> entries;
        int value;
    } cases[] = {
        {"LONG alone", {fx::ifd_entry(false, 0x0112, 4, 1, 6)}, 0},
        {"LONG then SHORT", {fx::ifd_entry(false, 0x0112, 4, 1, 6), fx::orientation_entry(false, 3)}, 3},
        {"two SHORTs", {fx::orientation_entry(false, 7), fx::orientation_entry(false, 2)}, 7},
        {"other tags first", {fx::ifd_entry(false, 0x010F, 2, 4, 0), fx::orientation_entry(false, 5)}, 5},
        {"9 as stored", {fx::orientation_entry(false, 9)}, 9},
        {"65535 as stored", {fx::orientation_entry(false, 65535)}, 65535},
        {"no Orientation", {fx::ifd_entry(false, 0x0110, 2, 4, 0)}, 0},
    };
    for (auto &c : cases) {
        read_result r = read(cat({SOI, exif(false, c.entries), EOI}));
        EXPECT_EQ(r.value, c.value) << c.what;
        // A missing Orientation is no error: the value is 0 as after a failure, and only the empty
        // message tells the two apart.
        EXPECT_EQ(r.msg, "") << c.what;
    }
}

TEST(ExifReader, MessageCutToItsBuffer)
{
    char msg[8];
    // Filled with a visible character, so that a missing terminating NUL would show; in a zeroed
    // buffer it would go unnoticed. Eight bytes leave room for seven characters and the NUL.
    memset(msg, 'x', sizeof msg);
    EXPECT_EQ(exif_parse_orientation(SOI.data(), SOI.size(), msg, sizeof msg), 0);
    EXPECT_STREQ(msg, "not a J");
}

// --- composition ------------------------------------------------------------

TEST(ExifCompose, BoundsAndKnownEntries)
{
    // The result is the Orientation under which untouched pixels show as if the operation had been
    // applied to the picture. An upright picture turned by ROT90 gets 8, so ROT90 is a
    // counter-clockwise quarter turn; on 6, which shows the picture turned clockwise, it cancels
    // out and gives 1.
    EXPECT_EQ(exif_compose_orientation(ORIENT_OP_ROT90, 1), 8);
    EXPECT_EQ(exif_compose_orientation(ORIENT_OP_ROT270, 1), 6);
    EXPECT_EQ(exif_compose_orientation(ORIENT_OP_ROT180, 1), 3);
    EXPECT_EQ(exif_compose_orientation(ORIENT_OP_FLIP_H, 1), 2);
    EXPECT_EQ(exif_compose_orientation(ORIENT_OP_FLIP_V, 1), 4);
    EXPECT_EQ(exif_compose_orientation(ORIENT_OP_ROT90, 6), 1);
    EXPECT_EQ(exif_compose_orientation(ORIENT_OP_FLIP_H, 5), 6);
    for (int v = 0; v <= 8; v++)
        EXPECT_EQ(exif_compose_orientation(ORIENT_OP_IDENTITY, v), v);
    // 0 stands for no Orientation and stays 0 under each operation, so composing never makes up a
    // value.
    for (int op = 0; op <= 5; op++)
        EXPECT_EQ(exif_compose_orientation(op, 0), 0);
    // Operations outside 0..5 and orientations outside 0..8 give 0 as well, down to INT_MIN, which
    // must be turned away before it can serve as a table index.
    EXPECT_EQ(exif_compose_orientation(6, 1), 0);
    EXPECT_EQ(exif_compose_orientation(-1, 1), 0);
    EXPECT_EQ(exif_compose_orientation(1, 9), 0);
    EXPECT_EQ(exif_compose_orientation(1, -1), 0);
    EXPECT_EQ(exif_compose_orientation(INT_MIN, INT_MIN), 0);
}

TEST(ExifCompose, GroupProperties)
{
    // The inner call is the operation applied first: f(b, f(a, v)) is a, then b.
    auto f = exif_compose_orientation;
    for (int v = 1; v <= 8; v++) {
        EXPECT_EQ(f(ORIENT_OP_ROT90, f(ORIENT_OP_ROT90, v)), f(ORIENT_OP_ROT180, v)) << v;
        // The quarter turns undo each other: ROT270 takes 1 to 6, and ROT90 takes 6 back to 1.
        EXPECT_EQ(f(ORIENT_OP_ROT270, f(ORIENT_OP_ROT90, v)), v) << v;
        EXPECT_EQ(f(ORIENT_OP_ROT90, f(ORIENT_OP_ROT270, v)), v) << v;
        EXPECT_EQ(f(1, f(1, f(1, f(1, v)))), v) << v;
        for (int op : {ORIENT_OP_ROT180, ORIENT_OP_FLIP_H, ORIENT_OP_FLIP_V})
            EXPECT_EQ(f(op, f(op, v)), v) << op << " twice on " << v;
        // For v = 1, FLIP_H gives 2, and the half turn must take 2 to 4, which is what FLIP_V
        // gives for 1.
        EXPECT_EQ(f(ORIENT_OP_ROT180, f(ORIENT_OP_FLIP_H, v)), f(ORIENT_OP_FLIP_V, v)) << v;
    }
    for (int op = 0; op <= 5; op++) {
        unsigned seen = 0;
        for (int v = 1; v <= 8; v++)
            seen |= 1u << f(op, v);
        // 0x1FE has bits 1 to 8 set. A value that came up twice would leave one of them clear, and
        // a result of 0 would set bit 0.
        EXPECT_EQ(seen, 0x1FEu) << "row " << op << " is a permutation of 1..8";
    }
}

// --- rewriting ----------------------------------------------------------------

struct rewrite_result {
    int ok;
    size_t length;  // SIZE_MAX when not written
    std::string msg;
    bytes data;
};

// Takes the data by value because the rewriter works in place: the caller keeps the original to
// compare with the copy returned in the result.
rewrite_result rewrite(bytes data, int value)
{
    char msg[256] = {0};
    // No real length is SIZE_MAX, so a test can tell whether the call wrote to it.
    size_t length = SIZE_MAX;
    int ok = exif_rewrite_orientation(data.data(), data.size(), value, &length, msg, sizeof msg);
    return {ok, length, msg, data};
}

// The bytes that differ between two buffers of the same length.
std::vector<size_t> changed(const bytes &a, const bytes &b)
{
    // Compares up to the shorter buffer's end only, so bytes beyond it would not be reported.
    std::vector<size_t> at;
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        if (a[i] != b[i])
            at.push_back(i);
    return at;
}

TEST(ExifRewrite, StoresTwoBytesInTheFilesOrder)
{
    // 6 is stored as 06 00 in a little-endian file, 8 as 00 08 in a big-endian one.
    for (auto [big, value, hi, lo] : {std::tuple{false, 6, 0x06, 0x00}, {true, 8, 0x00, 0x08}}) {
        bytes photo = cat({SOI, exif(big, {fx::orientation_entry(big, 1)}), EOI});
        size_t at = fx::orientation_value_offset(photo);
        rewrite_result r = rewrite(photo, value);
        EXPECT_EQ(r.ok, 1);
        EXPECT_EQ(r.length, photo.size());
        EXPECT_EQ(r.msg, "");
        EXPECT_EQ(r.data[at], hi);
        EXPECT_EQ(r.data[at + 1], lo);
        for (size_t i : changed(photo, r.data))
            EXPECT_TRUE(i == at || i == at + 1) << "byte " << i << " changed";
    }
    // Only the low 16 bits are stored.
    bytes photo = cat({SOI, exif(false, {fx::orientation_entry(false, 1)}), EOI});
    // 0x10003 loses its bit 16 and reads back as 3.
    EXPECT_EQ(read(rewrite(photo, 0x10003).data).value, 3);
}

TEST(ExifRewrite, CountAndSpareValueBytesKept)
{
    // A count of 2 is unusual for Orientation. Bytes 8 to 11 of an entry are its value field, and
    // the marks put in 10 and 11 must survive, as only the first two are rewritten.
    bytes entry = fx::ifd_entry(true, 0x0112, 3, 2, 1);
    entry[10] = 0xAB;
    entry[11] = 0xCD;
    bytes photo = cat({SOI, exif(true, {entry}), EOI});
    rewrite_result r = rewrite(photo, 5);
    ASSERT_EQ(r.ok, 1);
    size_t at = fx::orientation_value_offset(photo);
    // From 00 01 to 00 05 only the low byte differs, the second one in big-endian order.
    EXPECT_EQ(changed(photo, r.data), (std::vector<size_t>{at + 1}));
    EXPECT_EQ(read(r.data).value, 5);
}

TEST(ExifRewrite, FirstOrientationEntryDecides)
{
    // Unlike the reader, which would skip the LONG entry and return 3, the rewriter settles on the
    // first entry with the tag and refuses if it is not a SHORT.
    bytes long_first = cat({SOI,
                            exif(false, {fx::ifd_entry(false, 0x0112, 4, 1, 6),
                                         fx::orientation_entry(false, 3)}),
                            EOI});
    rewrite_result r = rewrite(long_first, 8);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.msg, "Orientation not SHORT");
    EXPECT_EQ(r.length, SIZE_MAX);
    EXPECT_EQ(r.data, long_first);

    bytes two = cat({SOI, exif(false, {fx::orientation_entry(false, 1), fx::orientation_entry(false, 1)}),
                     EOI});
    r = rewrite(two, 6);
    ASSERT_EQ(r.ok, 1);
    size_t first = fx::orientation_value_offset(two);
    // The second entry keeps its 1. The first is the one the reader takes, so the new value is
    // still what gets read.
    EXPECT_EQ(changed(two, r.data), (std::vector<size_t>{first}));
}

TEST(ExifRewrite, NothingToRewriteAndRefusals)
{
    const bytes not_jpeg = {'B', 'M', 0, 0, 0, 0};
    const bytes no_exif = cat({SOI, fx::segment(0xE0, {1, 2, 3}), EOI});
    bytes bad_order = cat({SOI, exif(false, {fx::orientation_entry(false, 1)}), EOI});
    // 2 bytes of SOI, then 10 of marker, length and identifier: this is the first byte of the byte
    // order mark.
    bad_order[2 + 10] = 'X';
    const bytes no_entry = cat({SOI, exif(false, {fx::ifd_entry(false, 0x0110, 2, 4, 0)}), EOI});
    const bytes empty_ifd = cat({SOI, exif(false, {}), EOI});
    const bytes one = cat({SOI, exif(false, {fx::orientation_entry(false, 1)}), EOI});

    // A file with no EXIF to rewrite counts as success, with its full length returned and the
    // reason still in the message. Once an EXIF segment is found, a bad header or a missing entry
    // is a failure, and so is the value 0, since an entry cannot be dropped in place.
    const struct {
        const char *what;
        bytes data;
        int value;
        int ok;
        const char *msg;
    } cases[] = {
        {"not a JPEG", not_jpeg, 6, 1, "not a JPEG file"},
        {"no EXIF segment", no_exif, 6, 1, "no EXIF segment found"},
        {"bad byte order", bad_order, 6, 0, "bad EXIF byte order"},
        {"no Orientation entry", no_entry, 6, 0, "no Orientation entry"},
        {"empty IFD0", empty_ifd, 6, 0, "no Orientation entry"},
        {"value 0", one, 0, 0, "cannot drop Orientation"},
    };
    for (auto &c : cases) {
        rewrite_result r = rewrite(c.data, c.value);
        EXPECT_EQ(r.ok, c.ok) << c.what;
        EXPECT_EQ(r.msg, c.msg) << c.what;
        // Whatever the outcome, none of these cases may touch a byte.
        EXPECT_EQ(r.data, c.data) << c.what;
        EXPECT_EQ(r.length, c.ok ? c.data.size() : SIZE_MAX) << c.what;
    }
}

}  // namespace
