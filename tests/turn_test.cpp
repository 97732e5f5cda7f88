// Quarter turns and mirrors as operations: lossless for JPEG through the
// EXIF Orientation value, through the pixels otherwise.
#include <gtest/gtest.h>
#include <limits.h>

#include <functional>
#include <string>

#include "fixtures.h"
#include "quilm.h"

namespace {

using op_fn = std::function<int(const char *, const char *)>;

struct named_op {
    const char *name;
    // Called with the input path, then the output path. The tests take 1 as success and 0 as a
    // failure that quilm_last_error describes.
    op_fn run;
    fx::placement placement;
};

// The order matters: LosslessBranchChangesOnlyTheTwoValueBytes pairs these entries by index with
// its own table of expected values, so a reordering here has to be made there too.
const named_op ops[] = {
    {"rotate 90", [](const char *i, const char *o) { return quilm_fixed(i, o, 90); }, fx::TURN90},
    {"rotate 180", [](const char *i, const char *o) { return quilm_fixed(i, o, 180); }, fx::TURN180},
    {"rotate 270", [](const char *i, const char *o) { return quilm_fixed(i, o, 270); }, fx::TURN270},
    {"flip h", quilm_flip_h, fx::FLIP_H},
    {"flip v", quilm_flip_v, fx::FLIP_V},
};

// GoogleTest builds a new fixture object for each test, so no test finds files that another one
// wrote.
struct TurnTest : ::testing::Test {
    fx::temp_dir dir;
    // Members are initialised in the order they are declared, so dir has to stay above these two
    // paths.
    std::string in = dir / "in.jpg", out = dir / "out.jpg";

    // The stored Orientation value of a file made by jpeg_with_orientation.
    static unsigned stored(const fx::bytes &f, bool big)
    {
        size_t at = fx::orientation_value_offset(f);
        // The flag must match the byte order the file was made with. The bytes 00 06 read as 6
        // when big is true; read the other way they would give 0x0600, which is 1536.
        return big ? f[at] << 8 | f[at + 1] : f[at + 1] << 8 | f[at];
    }
};

TEST_F(TurnTest, LosslessBranchChangesOnlyTheTwoValueBytes)
{
    const fx::bytes photo_le = fx::jpeg_with_orientation(fx::smooth(40, 24), 1, false);
    const fx::bytes photo_be = fx::jpeg_with_orientation(fx::smooth(40, 24), 1, true);
    // EXIF value 8 shows the stored picture turned a quarter counter-clockwise and 6 a quarter
    // clockwise, so these rows also fix the direction of a positive angle. Row k belongs to
    // ops[k].
    const std::pair<const char *, unsigned> from_one[] = {
        {"rotate 90", 8}, {"rotate 180", 3}, {"rotate 270", 6}, {"flip h", 2}, {"flip v", 4}};
    // Both byte orders are run because the new value has to be written in the order the file
    // itself uses.
    for (bool big : {false, true}) {
        const fx::bytes &photo = big ? photo_be : photo_le;
        fx::write_file(in, photo);
        // Taken from the input, yet good for the result too, since the checks below demand the
        // same size and the same bytes everywhere else.
        const size_t at = fx::orientation_value_offset(photo);
        for (size_t k = 0; k < 5; k++) {
            ASSERT_EQ(ops[k].run(in.c_str(), out.c_str()), 1) << quilm_last_error();
            EXPECT_STREQ(quilm_last_error(), "");
            fx::bytes r = fx::read_file(out);
            // This has to stop the test on a mismatch, because the byte loop below indexes photo
            // by the size of r.
            ASSERT_EQ(r.size(), photo.size());
            EXPECT_EQ(stored(r, big), from_one[k].second) << ops[k].name;
            for (size_t i = 0; i < r.size(); i++) {
                if (i != at && i != at + 1) {
                    ASSERT_EQ(r[i], photo[i]) << ops[k].name << " changed byte " << i;
                }
            }
        }
    }
}

TEST_F(TurnTest, FourQuarterTurnsAndTwoMirrorsGiveTheFileBack)
{
    const fx::bytes photo = fx::jpeg_with_orientation(fx::smooth(32, 16), 1, true);
    fx::write_file(in, photo);
    // Input and output are one path, so each turn starts from the value the last one stored: 1
    // becomes 8, then 3, then 6, then 1 again.
    for (unsigned expected : {8u, 3u, 6u, 1u}) {
        ASSERT_EQ(quilm_fixed(in.c_str(), in.c_str(), 90), 1) << quilm_last_error();
        EXPECT_EQ(stored(fx::read_file(in), true), expected);
    }
    EXPECT_EQ(fx::read_file(in), photo);
    ASSERT_EQ(quilm_flip_h(in.c_str(), out.c_str()), 1);
    // The first mirror stored 2, and mirroring that again gives 1, this time with the file
    // replaced in place.
    ASSERT_EQ(quilm_flip_h(out.c_str(), out.c_str()), 1);
    EXPECT_EQ(fx::read_file(out), photo);
}

TEST_F(TurnTest, NewValueShowsTheOperationAppliedToTheShownPicture)
{
    // For every operation and stored value: making the lossless result
    // upright gives the operation applied to the upright input.
    const fx::image pixels = fx::pattern(12, 6);
    const std::string upright = dir / "upright.png", turned = dir / "turned.png";
    const std::string lossless_upright = dir / "lossless-upright.png";
    for (unsigned value = 1; value <= 8; value++) {
        fx::write_file(in, fx::jpeg_with_orientation(pixels, value));
        ASSERT_EQ(quilm_auto_orient(in.c_str(), upright.c_str()), 1);
        // Value 1 is copied, not decoded: decode it here and store as PNG.
        fx::write_png(upright, fx::decode(upright));
        for (const named_op &op : ops) {
            ASSERT_EQ(op.run(in.c_str(), out.c_str()), 1) << quilm_last_error();
            // The reference goes through the pixels. Both files are PNG, so no coding loss enters
            // and the comparison below can be exact.
            ASSERT_EQ(op.run(upright.c_str(), turned.c_str()), 1);
            // Where the operation brings the value back to 1, as rotate 90 does with 6, this call
            // copies the JPEG bytes under the .png name.
            ASSERT_EQ(quilm_auto_orient(out.c_str(), lossless_upright.c_str()), 1);
            EXPECT_EQ(fx::decode(lossless_upright), fx::decode(turned))
                << op.name << " on value " << value;
        }
    }
}

TEST_F(TurnTest, DamagedPictureWithSoundExifIsStillTurnedLosslessly)
{
    fx::bytes photo = fx::jpeg_with_orientation(fx::smooth(32, 32), 1);
    // The last two bytes, the end-of-image marker, are kept. The subtraction is unsigned, so the
    // picture must encode to at least 200 bytes.
    for (size_t i = photo.size() - 200; i < photo.size() - 2; i++)
        photo[i] = 0xFF;  // the entropy-coded data, never decoded here
    fx::write_file(in, photo);
    ASSERT_EQ(quilm_fixed(in.c_str(), out.c_str(), 180), 1) << quilm_last_error();
    EXPECT_EQ(stored(fx::read_file(out), false), 3u);
}

TEST_F(TurnTest, LongOrientationAheadOfTheShortOneFailsTheRewrite)
{
    // The reader takes the SHORT entry's 1, the rewriter meets the LONG
    // one first and refuses; no pixels are turned instead.
    fx::bytes tiff = fx::tiff_block(false, {fx::ifd_entry(false, 0x0112, 4, 1, 6),
                                            fx::orientation_entry(false, 1)});
    // Type 4 is LONG and type 3 is SHORT in EXIF. The LONG entry holds 6 and the SHORT one 1, so
    // the two disagree in value as well as in type.
    fx::write_file(in, fx::insert_after_soi(fx::jpeg_bytes(fx::smooth(8, 8)), fx::app1_exif(tiff)));
    for (const named_op &op : ops) {
        EXPECT_EQ(op.run(in.c_str(), out.c_str()), 0);
        EXPECT_STREQ(quilm_last_error(), "exif rewrite: Orientation not SHORT");
    }
    // None of the five refusals may leave an output file behind.
    EXPECT_FALSE(fx::exists(out));
}

TEST_F(TurnTest, AnglesNormalisedOrRefusedAsPassed)
{
    const std::string missing = dir / "missing.png";
    // Whole turns are refused like odd angles, not treated as copies. The input does not exist, so
    // getting the message about degrees shows that the angle is checked before the file is opened.
    for (int d : {0, 360, -360, 45, -45, 1, INT_MIN, INT_MAX}) {
        EXPECT_EQ(quilm_fixed(missing.c_str(), out.c_str(), d), 0);
        EXPECT_EQ(quilm_last_error(),
                  "degrees must be 90, 180 or 270 (got " + std::to_string(d) + ")");
    }
    const fx::image src = fx::pattern(5, 3);
    const std::string png = dir / "in.png", png_out = dir / "out.png";
    fx::write_png(png, src);
    // Each angle is brought into 0 to 359 by whole turns: -90 + 360 is 270, 450 - 360 is 90 and
    // 540 - 360 is 180.
    const std::pair<int, fx::placement> same[] = {
        {-90, fx::TURN270}, {450, fx::TURN90}, {-270, fx::TURN90}, {540, fx::TURN180},
        {-180, fx::TURN180}, {INT_MAX - 217, fx::TURN270}};  // 2147483430 = 360k + 270
    for (auto [d, placement] : same) {
        ASSERT_EQ(quilm_fixed(png.c_str(), png_out.c_str(), d), 1) << d;
        EXPECT_EQ(fx::decode(png_out), fx::place(src, placement)) << d;
    }
}

TEST_F(TurnTest, PixelBranchWhereTheLosslessOneDoesNotApply)
{
    const fx::image img = fx::pattern(10, 6);
    // JPEG without EXIF to .jpg: decoded, turned, encoded at quality 92.
    fx::write_file(in, fx::jpeg_bytes(img));
    ASSERT_EQ(quilm_fixed(in.c_str(), out.c_str(), 90), 1);
    // The expected pixels come from decoding the input, not from img, because writing the first
    // JPEG already changed them slightly.
    EXPECT_EQ(fx::read_file(out), fx::jpeg_bytes(fx::place(fx::decode(in), fx::TURN90), 92));

    // JPEG with an Orientation to .png: turned as stored, orientation ignored.
    fx::write_file(in, fx::jpeg_with_orientation(img, 6));
    const std::string png_out = dir / "out.png";
    ASSERT_EQ(quilm_flip_v(in.c_str(), png_out.c_str()), 1);
    // Orientation 6 would swap the sides if it were applied; the result has to keep those of the
    // stored pixels.
    EXPECT_EQ(fx::decode(png_out), fx::place(fx::decode(in), fx::FLIP_V));

    // PNG to a path without extension stays PNG.
    const std::string png = dir / "in.png", bare = dir / "bare";
    fx::write_png(png, img);
    ASSERT_EQ(quilm_fixed(png.c_str(), bare.c_str(), 270), 1);
    EXPECT_EQ(fx::read_file(bare), fx::png_bytes(fx::place(img, fx::TURN270)));

    // BMP to .jpg becomes JPEG.
    const std::string bmp = dir / "in.bmp";
    fx::write_bmp(bmp, img);
    ASSERT_EQ(quilm_flip_h(bmp.c_str(), out.c_str()), 1);
    EXPECT_EQ(fx::read_file(out), fx::jpeg_bytes(fx::place(img, fx::FLIP_H), 92));

    // Same path for input and output.
    ASSERT_EQ(quilm_fixed(png.c_str(), png.c_str(), 180), 1);
    // The source still held img here, since the earlier turn of this PNG wrote to another path.
    EXPECT_EQ(fx::decode(png), fx::place(img, fx::TURN180));
}

}  // namespace
