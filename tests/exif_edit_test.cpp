// The EXIF edits that go with a turned picture, on blocks built byte by
// byte: where the edit's result is a block the builder can make, the two
// are compared byte for byte.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "exif.h"
#include "exif_blocks.h"
#include "exif_edit.h"

namespace {

using fx::bytes;
using quilm::exif_changes;

// A stand-in thumbnail: a JPEG's first and last markers around `n` bytes.
bytes thumbnail(size_t n, unsigned char fill)
{
    bytes t = {0xFF, 0xD8};
    t.resize(2 + n, fill);
    t.push_back(0xFF);
    t.push_back(0xD9);
    return t;
}

// The edit, or an empty result when it refuses the segment.
bytes edited(const bytes &seg, const exif_changes &c)
{
    unsigned char *out = nullptr;
    size_t n = 0;
    if (!quilm::exif_edit(seg.data(), seg.size(), &c, &out, &n))
        return {};
    bytes b(out, out + n);
    free(out);
    return b;
}

exif_changes changes(int orientation, int width, int height,
                     quilm::exif_thumbnail_change thumb = quilm::EXIF_THUMB_KEEP,
                     const bytes *new_thumb = nullptr)
{
    exif_changes c = {};
    c.orientation = orientation;
    c.width = width;
    c.height = height;
    c.thumbnail = thumb;
    if (new_thumb) {
        c.thumb = new_thumb->data();
        c.thumb_length = new_thumb->size();
    }
    return c;
}

TEST(ExifEdit, OrientationAndPixelDimensionsInEitherByteOrder)
{
    const bytes thumb = thumbnail(40, 0x55);
    for (bool big : {true, false})
        for (bool long_dims : {false, true}) {
            SCOPED_TRACE(std::string(big ? "big" : "little") + (long_dims ? " LONG" : " SHORT"));
            ex::block before = ex::camera(big, 6, 640, 480, long_dims, thumb);
            // IFD0 may carry the sides too, as some cameras write them.
            before.ifd0.insert(before.ifd0.begin(), {ex::short_entry(big, 0x0100, 640),
                                                     ex::long_entry(big, 0x0101, 480)});
            ex::block after = ex::camera(big, 1, 480, 640, long_dims, thumb);
            after.ifd0.insert(after.ifd0.begin(), {ex::short_entry(big, 0x0100, 480),
                                                   ex::long_entry(big, 0x0101, 640)});
            EXPECT_EQ(edited(ex::app1(before), changes(1, 480, 640)), ex::app1(after));
            // Nothing asked, nothing changed.
            EXPECT_EQ(edited(ex::app1(before), changes(0, 0, 0)), ex::app1(before));
        }
}

TEST(ExifEdit, EveryOrientationEntryOfIfd0TakesTheValue)
{
    // A LONG entry ahead of the SHORT one that the reader takes: readers
    // that take the first one must find the new value there too.
    ex::block b;
    b.ifd0 = {ex::long_entry(true, 0x0112, 8), ex::short_entry(true, 0x0112, 8),
              ex::ascii_entry(0x010F, "Q")};
    ex::block want = b;
    want.ifd0[0] = ex::long_entry(true, 0x0112, 1);
    want.ifd0[1] = ex::short_entry(true, 0x0112, 1);
    EXPECT_EQ(edited(ex::app1(b), changes(1, 0, 0)), ex::app1(want));
}

TEST(ExifEdit, ThumbnailThatEndsTheBlockIsReplacedOrCutOff)
{
    const bytes old_thumb = thumbnail(300, 0x11);
    for (bool big : {true, false})
        for (size_t n : {120, 301, 2000}) {
            SCOPED_TRACE(n);
            ex::block before = ex::camera(big, 8, 64, 48, false, old_thumb);
            before.ifd1.push_back(ex::short_entry(big, 0x0100, 160));
            before.ifd1.push_back(ex::short_entry(big, 0x0101, 120));
            const bytes new_thumb = thumbnail(n, 0x22);
            ex::block after = ex::camera(big, 1, 48, 64, false, new_thumb);
            after.ifd1.push_back(ex::short_entry(big, 0x0100, 120));
            after.ifd1.push_back(ex::short_entry(big, 0x0101, 160));
            exif_changes c = changes(1, 48, 64, quilm::EXIF_THUMB_REPLACE, &new_thumb);
            c.thumb_width = 120;
            c.thumb_height = 160;
            EXPECT_EQ(edited(ex::app1(before), c), ex::app1(after));

            // Dropped: IFD1 and the thumbnail go, as if never there.
            EXPECT_EQ(edited(ex::app1(before), changes(1, 48, 64, quilm::EXIF_THUMB_DROP)),
                      ex::app1(ex::camera(big, 1, 48, 64, false, {})));
        }
}

TEST(ExifEdit, ThumbnailInsideTheBlockMovesNothingElse)
{
    const bytes old_thumb = thumbnail(301, 0x11);
    ex::block before = ex::camera(true, 3, 64, 48, true, old_thumb);
    before.thumbnail_inside = true;
    const bytes seg = ex::app1(before);
    ex::parsed was = ex::parse(seg);
    ASSERT_TRUE(was.ok);
    ASSERT_EQ(was.thumbnail, old_thumb);

    // A shorter one where the old one was; a longer one at the end, on an
    // even offset; the old bytes zeroed either way.
    for (size_t n : {100, 900}) {
        SCOPED_TRACE(n);
        const bytes new_thumb = thumbnail(n, 0x22);
        const bytes out = edited(seg, changes(1, 0, 0, quilm::EXIF_THUMB_REPLACE, &new_thumb));
        ex::parsed p = ex::parse(out);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.thumbnail, new_thumb);
        EXPECT_EQ(p.ifd1[0x0201] % 2, 0u);
        EXPECT_EQ(p.ifd1[0x0201] == was.ifd1[0x0201], n < old_thumb.size());
        EXPECT_EQ(p.tiff_length, n < old_thumb.size()
                                     ? was.tiff_length
                                     : was.tiff_length + (was.tiff_length & 1) + new_thumb.size());
        EXPECT_EQ(p.ifd0[0x0112], 1u);
        EXPECT_EQ(p.text, was.text);
        EXPECT_EQ(p.exif, was.exif);
        size_t zeros = 0, old_at = 10 + was.ifd1[0x0201];
        const size_t kept = n < old_thumb.size() ? new_thumb.size() : 0;
        for (size_t k = old_at + kept; k < old_at + old_thumb.size(); k++)
            zeros += out[k] == 0;
        EXPECT_EQ(zeros, old_thumb.size() - kept);
    }

    // Dropped: unlinked and zeroed, the block as long as it was.
    const bytes out = edited(seg, changes(0, 0, 0, quilm::EXIF_THUMB_DROP));
    ex::parsed p = ex::parse(out);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.ifd1_at, 0u);
    EXPECT_EQ(out.size(), seg.size());
    EXPECT_EQ(bytes(out.begin() + 10 + was.ifd1[0x0201],
                    out.begin() + 10 + was.ifd1[0x0201] + old_thumb.size()),
              bytes(old_thumb.size(), 0));
    EXPECT_EQ(p.text, was.text);
    EXPECT_EQ(p.exif, was.exif);
}

TEST(ExifEdit, ThumbnailThatWouldOverfillTheSegmentIsDropped)
{
    ex::block before = ex::camera(false, 6, 64, 48, false, thumbnail(1000, 0x11));
    const bytes big_thumb = thumbnail(65400, 0x22);
    const bytes out = edited(ex::app1(before), changes(1, 48, 64, quilm::EXIF_THUMB_REPLACE, &big_thumb));
    EXPECT_EQ(out, ex::app1(ex::camera(false, 1, 48, 64, false, {})));
    // And a replacement asked for where there is no thumbnail: none after.
    ex::block bare = ex::camera(false, 6, 64, 48, false, {});
    bare.ifd1 = {ex::short_entry(false, 0x0103, 6)};
    EXPECT_EQ(edited(ex::app1(bare), changes(1, 48, 64, quilm::EXIF_THUMB_REPLACE, &big_thumb)),
              ex::app1(ex::camera(false, 1, 48, 64, false, {})));
}

TEST(ExifEdit, DataAfterTheThumbnailOrOfUnknownSizeIsNeverCut)
{
    // Padding after the thumbnail, and an entry of a type whose size the
    // edit cannot know: the thumbnail is zeroed in place, nothing cut.
    ex::block padded = ex::camera(true, 6, 64, 48, false, thumbnail(200, 0x11));
    padded.padding = 6;
    ex::block odd_type = ex::camera(true, 6, 64, 48, false, thumbnail(200, 0x11));
    odd_type.exif.push_back({0x9999, 99, 1, {1, 2, 3, 4}});
    for (const ex::block *b : {&padded, &odd_type}) {
        const bytes seg = ex::app1(*b);
        const bytes out = edited(seg, changes(1, 0, 0, quilm::EXIF_THUMB_DROP));
        ASSERT_EQ(out.size(), seg.size());
        ex::parsed p = ex::parse(out);
        EXPECT_EQ(p.ifd1_at, 0u);
        EXPECT_EQ(p.ifd0[0x0112], 1u);
    }
}

TEST(ExifEdit, BlocksItCannotReadAreRefused)
{
    const bytes good = ex::app1(ex::camera(true, 6, 64, 48, false, {}));
    auto with = [&](size_t at, std::initializer_list<unsigned char> v) {
        bytes b = good;
        size_t k = at;
        for (unsigned char c : v)
            b[k++] = c;
        return b;
    };
    const struct {
        const char *what;
        bytes seg;
    } cases[] = {
        {"not APP1", with(1, {0xE2})},
        {"another identifier", with(4, {'E', 'x', 'i', 'g'})},
        {"length below 16", with(2, {0, 15})},
        {"length past the data", with(2, {0xFF, 0xFF})},
        {"byte order", with(10, {'X', 'X'})},
        {"magic", with(12, {0, 43})},
        {"IFD0 before the header's end", with(14, {0, 0, 0, 7})},
        {"IFD0 past the end", with(14, {0, 0, 0xFF, 0})},
        {"IFD0 entries past the end", with(18, {0xFF, 0xFF})},
        {"two bytes", bytes{0xFF, 0xE1}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(edited(c.seg, changes(1, 8, 8, quilm::EXIF_THUMB_DROP)), bytes()) << c.what;
}

TEST(ExifEdit, LinksThatPointAnywhereAreSafe)
{
    // Offsets that lead outside the block, past its end or into it at
    // random: every edit that can be made is, and nothing else is read.
    const bytes thumb = thumbnail(64, 0x33);
    for (uint32_t bad : {0u, 7u, 9u, 0xFFFFu, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(bad);
        for (int which = 0; which < 4; which++) {
            ex::block b = ex::camera(true, 6, 64, 48, false, thumb);
            bytes seg = ex::app1(b);
            ex::parsed p = ex::parse(seg);
            // The Exif IFD link, IFD1's link, the thumbnail's offset and its length.
            size_t at = 0;
            const unsigned char *t = &seg[10];
            auto entry_of = [&](uint32_t ifd, unsigned tag) -> size_t {
                unsigned count = (unsigned)(t[ifd] << 8 | t[ifd + 1]);
                for (unsigned k = 0; k < count; k++)
                    if ((unsigned)(t[ifd + 2 + 12 * k] << 8 | t[ifd + 3 + 12 * k]) == tag)
                        return 10 + ifd + 2 + 12 * k + 8;
                return 0;
            };
            switch (which) {
            case 0: at = entry_of(8, 0x8769); break;
            case 1: at = 10 + 8 + 2 + 12 * (b.ifd0.size() + 1); break;
            case 2: at = entry_of(p.ifd1_at, 0x0201); break;
            default: at = entry_of(p.ifd1_at, 0x0202); break;
            }
            ASSERT_NE(at, 0u);
            fx::put_be32(seg, at, bad);
            for (auto mode : {quilm::EXIF_THUMB_KEEP, quilm::EXIF_THUMB_DROP, quilm::EXIF_THUMB_REPLACE}) {
                SCOPED_TRACE("link " + std::to_string(which) + ", mode " + std::to_string(mode));
                const bytes out = edited(seg, changes(1, 48, 64, mode, &thumb));
                ASSERT_FALSE(out.empty());
                ex::parsed q = ex::parse(out);
                EXPECT_TRUE(q.ok);
                EXPECT_EQ(q.ifd0[0x0112], 1u);
                // Dropped, IFD1 is gone; replaced, the new thumbnail is
                // there, or IFD1 is gone where none could be found (a
                // length of 7 or 9 bytes still places one).
                if (mode == quilm::EXIF_THUMB_DROP) {
                    EXPECT_EQ(q.ifd1_at, 0u);
                }
                if (mode == quilm::EXIF_THUMB_REPLACE) {
                    const bool found = which == 0 || (which == 3 && (bad == 7 || bad == 9));
                    EXPECT_EQ(q.ifd1_at != 0, found);
                    EXPECT_EQ(q.thumbnail, found ? thumb : bytes());
                }
            }
        }
    }
}

TEST(ExifEdit, TheThumbnailIsFoundWhereIfd1PlacesIt)
{
    const bytes thumb = thumbnail(77, 0x44);
    for (bool inside : {false, true}) {
        ex::block b = ex::camera(false, 6, 64, 48, false, thumb);
        b.thumbnail_inside = inside;
        const bytes seg = ex::app1(b);
        size_t at = 0, n = 0;
        ASSERT_TRUE(quilm::exif_thumbnail(seg.data(), seg.size(), &at, &n));
        EXPECT_EQ(bytes(seg.begin() + (long)at, seg.begin() + (long)(at + n)), thumb);
    }
    const bytes none = ex::app1(ex::camera(false, 6, 64, 48, false, {}));
    size_t at = 0, n = 0;
    EXPECT_FALSE(quilm::exif_thumbnail(none.data(), none.size(), &at, &n));
}

TEST(ExifEdit, LoneOrientationSegmentReadsBack)
{
    for (int v = 1; v <= 8; v++) {
        unsigned char seg[quilm::exif_orientation_segment_size];
        quilm::exif_orientation_segment(v, seg);
        const bytes jpeg = fx::insert_after_soi({0xFF, 0xD8, 0xFF, 0xD9}, bytes(seg, seg + sizeof seg));
        char msg[256] = "";
        EXPECT_EQ(quilm::exif_parse_orientation(jpeg.data(), jpeg.size(), msg, sizeof msg), v);
        ex::parsed p = ex::parse(bytes(seg, seg + sizeof seg));
        EXPECT_TRUE(p.ok);
        EXPECT_EQ(p.ifd0, (std::map<unsigned, uint32_t>{{0x0112, (uint32_t)v}}));
    }
}

}  // namespace
