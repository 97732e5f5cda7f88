// Making photographs upright by their EXIF Orientation.
#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "quilm.h"

namespace {

struct AutoOrientTest : ::testing::Test {
    // Members are initialised in the order they are declared, so dir has to stay above the path
    // built from it.
    fx::temp_dir dir;
    std::string in = dir / "in.jpg";
};

// The placement that makes stored pixels upright, by Orientation value.
const std::pair<unsigned, fx::placement> upright[] = {
    {2, fx::FLIP_H},    {3, fx::TURN180}, {4, fx::FLIP_V},     {5, fx::TRANSPOSE},
    {6, fx::TURN270},   {7, fx::TRANSVERSE}, {8, fx::TURN90},
};

TEST_F(AutoOrientTest, RightTopPhotoBecomesPortrait)
{
    fx::write_file(in, fx::jpeg_with_orientation(fx::smooth(640, 480), 6));
    // JPEG is lossy, so the reference is what the file decodes to and not the picture that was
    // encoded. The output is a PNG, which adds no loss of its own and lets the pixels be compared
    // exactly.
    const fx::image stored = fx::decode(in);
    const std::string out = dir / "upright.png";
    ASSERT_EQ(quilm_auto_orient(in.c_str(), out.c_str()), 1) << quilm_last_error();
    EXPECT_STREQ(quilm_last_error(), "");
    fx::image r = fx::decode(out);
    // The size is asserted before the loop because the loop indexes both pictures by these
    // dimensions. Column 0 of the result must equal stored row 479, and column 479 stored row 0.
    ASSERT_EQ(r.w, 480);
    ASSERT_EQ(r.h, 640);
    // The first row is the stored first column read from bottom to top.
    for (int x = 0; x < 480; x++)
        ASSERT_EQ(0, memcmp(r.at(x, 0), stored.at(0, 479 - x), 4)) << x;
}

TEST_F(AutoOrientTest, EachValueAppliesItsTransform)
{
    const std::string out = dir / "out.png";
    // The EXIF block can be written in either byte order, so each of the seven values is tried in
    // both.
    for (bool big : {false, true})
        for (auto [value, placement] : upright) {
            fx::write_file(in, fx::jpeg_with_orientation(fx::pattern(16, 8), value, big));
            ASSERT_EQ(quilm_auto_orient(in.c_str(), out.c_str()), 1) << quilm_last_error();
            // The picture is not square, so for the values from 5 to 8, which swap the sides, a
            // result of 16 x 8 instead of 8 x 16 fails too.
            EXPECT_EQ(fx::decode(out), fx::place(fx::decode(in), placement))
                << "value " << value << (big ? " big-endian" : " little-endian");
        }
}

TEST_F(AutoOrientTest, WrittenAsFreshJpegWithoutExifUnlessNamedOtherwise)
{
    fx::write_file(in, fx::jpeg_with_orientation(fx::pattern(16, 8), 3));
    // The expected file is encoded afresh from the decoded and turned pixels, so equal bytes also
    // show that the EXIF block was not carried over.
    const fx::bytes expected = fx::jpeg_bytes(fx::place(fx::decode(in), fx::TURN180), 92);
    // A name without an extension and one ending in .tif both get the same JPEG as .jpeg does.
    for (const char *name : {"out", "out.tif", "out.jpeg"}) {
        const std::string out = dir / name;
        ASSERT_EQ(quilm_auto_orient(in.c_str(), out.c_str()), 1);
        EXPECT_EQ(fx::read_file(out), expected) << name;
    }
    // Its own output has no EXIF block, so a second pass copies it.
    const std::string once = dir / "out", twice = dir / "twice.jpg";
    // This reads the file that the first round of the loop above left under the name "out".
    ASSERT_EQ(quilm_auto_orient(once.c_str(), twice.c_str()), 1);
    EXPECT_EQ(fx::read_file(twice), fx::read_file(once));
}

TEST_F(AutoOrientTest, FilesNeedingNoWorkAreCopiedByteForByte)
{
    const fx::image img = fx::pattern(8, 6);
    const fx::bytes jpeg = fx::jpeg_bytes(img);
    // Every damaged block goes into the same JPEG, so the inputs made here differ in the EXIF data
    // alone.
    auto with_tiff = [&](const fx::bytes &tiff) {
        return fx::insert_after_soi(jpeg, fx::app1_exif(tiff));
    };
    // The damaged blocks all hold orientation 6, so a parser that overlooked the damage would turn
    // the picture and the bytes would differ. The first two bytes are the byte order mark.
    fx::bytes bad_order = fx::tiff_block(false, {fx::orientation_entry(false, 6)});
    bad_order[0] = bad_order[1] = 'X';
    fx::bytes bad_magic = fx::tiff_block(true, {fx::orientation_entry(true, 6)});
    // In big-endian order the TIFF magic number 42 is stored as 0, 42, so its low byte is the one
    // at index 3.
    bad_magic[3] = 43;
    fx::bytes truncated_ifd = fx::tiff_block(false, {fx::orientation_entry(false, 6)});
    // The IFD begins at offset 8 with a little-endian count, whose low byte this is.
    truncated_ifd[8] = 9;  // nine entries declared, one present

    const std::pair<const char *, fx::bytes> inputs[] = {
        {"no exif", jpeg},
        {"orientation 0", fx::jpeg_with_orientation(img, 0)},
        {"orientation 1", fx::jpeg_with_orientation(img, 1)},
        {"orientation 9", fx::jpeg_with_orientation(img, 9, true)},
        {"bad byte order", with_tiff(bad_order)},
        {"bad magic", with_tiff(bad_magic)},
        {"truncated IFD", with_tiff(truncated_ifd)},
        {"png", fx::png_bytes(img)},
    };
    const std::string bmp = dir / "in.bmp";
    fx::write_bmp(bmp, img);
    std::vector<std::pair<const char *, fx::bytes>> all(std::begin(inputs), std::end(inputs));
    all.push_back({"bmp", fx::read_file(bmp)});
    for (auto &[what, content] : all) {
        fx::write_file(in, content);
        // The name has no say when nothing needs turning: PNG content sent to copy.jpg stays a
        // PNG, byte for byte.
        for (const char *name : {"copy.jpg", "copy.png", "copy.bmp", "copy"}) {
            const std::string out = dir / name;
            ASSERT_EQ(quilm_auto_orient(in.c_str(), out.c_str()), 1) << what;
            EXPECT_STREQ(quilm_last_error(), "");
            EXPECT_EQ(fx::read_file(out), content) << what << " to " << name;
        }
    }
}

TEST_F(AutoOrientTest, UndecodablePhotoThatNeedsWorkFailsAndWritesNothing)
{
    // Sound EXIF saying 6, then the end of the image: no picture at all.
    fx::bytes broken = {0xFF, 0xD8, 0xFF, 0xD9};
    fx::write_file(in, fx::insert_after_soi(
                           broken, fx::app1_exif(fx::tiff_block(false, {fx::orientation_entry(false, 6)}))));
    // One output does not exist yet and the other already holds three bytes; a failed call must
    // neither create the first nor touch the second.
    const std::string out = dir / "out.png", kept = dir / "kept.png";
    fx::write_file(kept, {1, 2, 3});
    for (const std::string &o : {out, kept}) {
        EXPECT_EQ(quilm_auto_orient(in.c_str(), o.c_str()), 0);
        std::string err = quilm_last_error();
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test that leaves the decoder's reason open.
        EXPECT_EQ(err.rfind("cannot decode image: " + in + " (", 0), 0u) << err;
    }
    EXPECT_FALSE(fx::exists(out));
    EXPECT_EQ(fx::read_file(kept), (fx::bytes{1, 2, 3}));
}

TEST_F(AutoOrientTest, SamePathForInputAndOutput)
{
    fx::write_file(in, fx::jpeg_with_orientation(fx::pattern(16, 8), 8));
    // The expectation has to be computed before the call, which overwrites the file it is derived
    // from.
    const fx::bytes expected = fx::jpeg_bytes(fx::place(fx::decode(in), fx::TURN90), 92);
    ASSERT_EQ(quilm_auto_orient(in.c_str(), in.c_str()), 1) << quilm_last_error();
    EXPECT_EQ(fx::read_file(in), expected);
    // Now it has no EXIF: copied onto itself unchanged.
    ASSERT_EQ(quilm_auto_orient(in.c_str(), in.c_str()), 1);
    EXPECT_EQ(fx::read_file(in), expected);
}

}  // namespace
