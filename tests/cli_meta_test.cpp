// The command-line tool's JPEG results: the paths in order (tag change,
// DCT-domain turn, re-encode), the metadata kept and edited, --strip,
// --re-encode against the library's own call, and --max-pixels.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_run.h"
#include "exif_blocks.h"
#include "fixtures.h"
#include "quilm.h"

namespace {

using cli::outcome;
using cli::quilm;
using fx::bytes;

// --- fixtures --------------------------------------------------------------

// An ICC profile of n bytes: a header with its size and signature, no tags.
bytes icc_profile(size_t n)
{
    bytes p(n);
    for (size_t i = 0; i < n; i++)
        p[i] = (unsigned char)(i * 7 + 3);
    for (int k = 0; k < 4; k++)
        p[k] = (unsigned char)(n >> (24 - 8 * k));
    memcpy(&p[36], "acsp", 4);
    memset(&p[128], 0, 4);
    return p;
}

// The profile in APP2 ICC_PROFILE segments of at most 65519 bytes each.
std::vector<bytes> icc_segments(const bytes &profile)
{
    const size_t chunk = 65519;
    size_t count = (profile.size() + chunk - 1) / chunk;
    std::vector<bytes> segs;
    for (size_t k = 0; k < count; k++) {
        bytes c = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
        c.push_back((unsigned char)(k + 1));
        c.push_back((unsigned char)count);
        size_t end = std::min(profile.size(), (k + 1) * chunk);
        c.insert(c.end(), profile.begin() + (long)(k * chunk), profile.begin() + (long)end);
        segs.push_back(fx::segment(0xE2, c));
    }
    return segs;
}

bytes text_bytes(const std::string &s)
{
    return bytes(s.begin(), s.end());
}

bytes xmp_segment()
{
    bytes c = text_bytes(std::string("http://ns.adobe.com/xap/1.0/") + '\0');
    bytes x = text_bytes(
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
        "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
        "rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:creator><rdf:Seq>"
        "<rdf:li>Quilm Tester</rdf:li></rdf:Seq></dc:creator></rdf:Description></rdf:RDF>"
        "</x:xmpmeta>");
    c.insert(c.end(), x.begin(), x.end());
    return fx::segment(0xE1, c);
}

// APP13: Photoshop's resource 0x0404 holding IPTC record 2 with its
// version and one keyword.
bytes iptc_segment()
{
    const bytes iptc = {0x1C, 2, 0, 0, 2, 0, 4, 0x1C, 2, 25, 0, 5, 't', 'r', 'e', 'e', 's', 0};
    bytes c = text_bytes(std::string("Photoshop 3.0") + '\0');
    bytes r = {'8', 'B', 'I', 'M', 0x04, 0x04, 0, 0};
    fx::put32(r, true, (uint32_t)iptc.size());
    c.insert(c.end(), r.begin(), r.end());
    c.insert(c.end(), iptc.begin(), iptc.end());
    return fx::segment(0xED, c);
}

bytes comment_segment()
{
    return fx::segment(0xFE, text_bytes("shot in the test"));
}

// APP14 Adobe: version, flags, and the colour transform (1: YCbCr).
bytes adobe_segment()
{
    return fx::segment(0xEE, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 1});
}

// A JFIF segment with densities of x by y dots per inch.
bytes jfif_segment(unsigned x, unsigned y)
{
    bytes c = {'J', 'F', 'I', 'F', 0, 1, 2, 1};
    fx::put16(c, true, x);
    fx::put16(c, true, y);
    c.push_back(0);
    c.push_back(0);
    return fx::segment(0xE0, c);
}

// The JPEG with its own JFIF segment taken out and `segs` put in its place.
bytes with_segments(const bytes &jpeg, const std::vector<bytes> &segs)
{
    const size_t after_jfif = 4 + ((size_t)jpeg[4] << 8 | jpeg[5]);
    bytes out(jpeg.begin(), jpeg.begin() + 2);
    for (const bytes &s : segs)
        out.insert(out.end(), s.begin(), s.end());
    out.insert(out.end(), jpeg.begin() + (long)after_jfif, jpeg.end());
    return out;
}

// The thumbnail a camera writes: a small 4:2:0 JPEG (stb's writer below
// quality 90) of whole 16 x 16 MCUs, which every DCT turn takes.
const bytes &thumbnail()
{
    static const bytes t = fx::jpeg_bytes(fx::smooth(32, 16), 80);
    return t;
}

// A camera's photo: EXIF (with a thumbnail), XMP, an ICC profile in two
// segments, IPTC and a comment, in that order, and no JFIF segment.
bytes camera_photo(const fx::image &pic, unsigned orientation)
{
    ex::block exif = ex::camera(true, orientation, pic.w, pic.h, false, thumbnail());
    if (!orientation)
        exif.ifd0.erase(exif.ifd0.begin() + 2);
    std::vector<bytes> segs = {ex::app1(exif), xmp_segment()};
    for (const bytes &s : icc_segments(icc_profile(70000)))
        segs.push_back(s);
    segs.push_back(iptc_segment());
    segs.push_back(comment_segment());
    return with_segments(fx::jpeg_bytes(pic), segs);
}

// The segments before the first scan, each whole.
std::vector<bytes> header_segments(const bytes &jpeg)
{
    std::vector<bytes> segs;
    size_t p = 2;
    while (p + 4 <= jpeg.size() && jpeg[p] == 0xFF && jpeg[p + 1] != 0xDA) {
        size_t n = 2 + ((size_t)jpeg[p + 2] << 8 | jpeg[p + 3]);
        segs.push_back(bytes(jpeg.begin() + (long)p, jpeg.begin() + (long)std::min(p + n, jpeg.size())));
        p += n;
    }
    return segs;
}

// The APPn and COM segments, each whole.
std::vector<bytes> meta_segments(const bytes &jpeg)
{
    std::vector<bytes> out;
    for (const bytes &s : header_segments(jpeg))
        if ((s[1] >= 0xE0 && s[1] <= 0xEF) || s[1] == 0xFE)
            out.push_back(s);
    return out;
}

bool is_exif(const bytes &s)
{
    return s.size() > 10 && s[1] == 0xE1 && memcmp(&s[4], "Exif\0\0", 6) == 0;
}

bool is_jfif(const bytes &s)
{
    return s.size() > 9 && s[1] == 0xE0 && memcmp(&s[4], "JFIF\0", 5) == 0;
}

std::string run(const std::string &cmd)
{
    fx::bytes out;
    fx::command_output(cmd + " 2>/dev/null", &out);
    return std::string(out.begin(), out.end());
}

bool have(const char *tool)
{
    return fx::have_program(tool);
}

// exiftool's warnings and errors for a file, as a set of lines.
std::set<std::string> validation(const std::string &path)
{
    std::istringstream in(run("exiftool -validate -warning -error -a -s -s " + path));
    std::set<std::string> found;
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Warning", 0) == 0 || line.rfind("Error", 0) == 0)
            found.insert(line);
    return found;
}

struct Meta : ::testing::Test {
    fx::temp_dir dir;
    const fx::image odd = fx::smooth(23, 15);    // no exact DCT turn that moves an edge
    const fx::image even = fx::smooth(24, 16);   // every DCT turn exact
};

// --- metadata --------------------------------------------------------------

TEST_F(Meta, EveryJpegResultKeepsTheMetadataInOrderWithTheExifMadeTrue)
{
    const struct {
        const char *what;
        std::vector<std::string> command;
        const fx::image *pic;
        unsigned orientation;
        int width, height;        // of the result
        unsigned orientation_after;
        bool thumb_turns;         // with the picture, where a DCT turn can; else dropped
        std::string path;
    } cases[] = {
        {"auto-orient, re-encoded", {"auto-orient"}, &odd, 6, 15, 23, 1, true, "re-encoded"},
        {"auto-orient, DCT", {"auto-orient"}, &even, 8, 16, 24, 1, true,
         "lossless DCT"},
        {"rotate without Orientation", {"rotate", "90"}, &odd, 0, 15, 23, 0, true, "re-encoded"},
        {"angle", {"angle", "30"}, &odd, 6, 0, 0, 6, false, "re-encoded"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string in = dir / "in.jpg", out = dir / "out.jpg";
        const bytes src = camera_photo(*c.pic, c.orientation);
        fx::write_file(in, src);
        std::vector<std::string> args = c.command;
        args.insert(args.end(), {"-v", in, out});
        outcome o = quilm(args);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, in + " -> " + out + ": " + c.path + "\n");
        const bytes result = fx::read_file(out);
        uint64_t w = 0, h = 0;
        {
            const fx::image pic = fx::decode(result);
            w = (uint64_t)pic.w;
            h = (uint64_t)pic.h;
        }
        if (c.width) {
            EXPECT_EQ(w, (uint64_t)c.width);
            EXPECT_EQ(h, (uint64_t)c.height);
        }

        // The source's segments in their order; a fresh file keeps its
        // JFIF segment first, since the source has none.
        std::vector<bytes> want = meta_segments(src), got = meta_segments(result);
        if (c.path == "re-encoded") {
            ASSERT_FALSE(got.empty());
            EXPECT_TRUE(is_jfif(got[0]));
            got.erase(got.begin());
        }
        ASSERT_EQ(got.size(), want.size());
        for (size_t k = 1; k < want.size(); k++)
            EXPECT_EQ(got[k], want[k]) << "segment " << k;

        // EXIF: the Orientation, the sides of the result, the rest kept.
        ASSERT_TRUE(is_exif(got[0]));
        ex::parsed before = ex::parse(want[0]), after = ex::parse(got[0]);
        ASSERT_TRUE(after.ok);
        EXPECT_EQ(after.text, before.text);
        EXPECT_EQ(after.ifd0.count(0x0112) ? after.ifd0[0x0112] : 0u, c.orientation_after);
        EXPECT_EQ(after.exif[0xA002], w);
        EXPECT_EQ(after.exif[0xA003], h);
        if (c.thumb_turns) {
            EXPECT_FALSE(after.thumbnail.empty());
            EXPECT_NE(after.thumbnail, thumbnail());
        } else {
            EXPECT_EQ(after.ifd1_at, 0u) << "the thumbnail cannot follow: it goes";
            EXPECT_TRUE(after.thumbnail.empty());
        }

        if (!have("exiftool"))
            continue;
        std::ostringstream want_text;
        want_text << (c.orientation_after ? std::to_string(c.orientation_after) : "-") << "\n"
                  << w << "\n" << h << "\nQuilmCam\n2024:05:06 07:08:09\nQuilm Tester\ntrees\n"
                  << "shot in the test\n";
        EXPECT_EQ(run("exiftool -f -s3 -n -IFD0:Orientation -ExifIFD:ExifImageWidth "
                      "-ExifIFD:ExifImageHeight -IFD0:Make -ExifIFD:DateTimeOriginal "
                      "-XMP-dc:Creator -IPTC:Keywords -File:Comment " + out),
                  want_text.str());
        const bytes profile = icc_profile(70000);
        EXPECT_EQ(run("exiftool -b -ICC_Profile " + out), std::string(profile.begin(), profile.end()));
        // No warning or error that the source did not have already.
        const std::set<std::string> was = validation(in);
        for (const std::string &line : validation(out))
            EXPECT_TRUE(was.count(line)) << line;
    }
}

// An XMP packet as an editor writes one: the orientation and TIFF's sides
// as attributes, the EXIF pixel dimensions as elements.
bytes xmp_describing(unsigned orientation, int w, int h)
{
    const std::string o = std::to_string(orientation), ws = std::to_string(w), hs = std::to_string(h);
    bytes c = text_bytes(std::string("http://ns.adobe.com/xap/1.0/") + '\0');
    bytes x = text_bytes(
        "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
        "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
        "rdf:about='' xmlns:tiff='http://ns.adobe.com/tiff/1.0/' "
        "xmlns:exif='http://ns.adobe.com/exif/1.0/' tiff:Orientation='" + o +
        "' tiff:ImageWidth='" + ws + "' tiff:ImageLength='" + hs + "'><exif:PixelXDimension>" + ws +
        "</exif:PixelXDimension><exif:PixelYDimension>" + hs +
        "</exif:PixelYDimension></rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>");
    c.insert(c.end(), x.begin(), x.end());
    return fx::segment(0xE1, c);
}

TEST_F(Meta, XmpSaysWhatTheExifBlockSays)
{
    const fx::image narrow = fx::smooth(9, 12);  // sides of one and two digits
    const struct {
        const char *what;
        std::vector<std::string> command;
        const fx::image *pic;
        unsigned orientation;
        const char *path;
        unsigned after;  // EXIF's and XMP's
        int xmp_w, xmp_h;
    } cases[] = {
        {"auto-orient, re-encoded", {"auto-orient"}, &odd, 6, "re-encoded", 1, 15, 23},
        {"auto-orient, DCT", {"auto-orient"}, &even, 8, "lossless DCT", 1, 16, 24},
        {"auto-orient, sides kept", {"auto-orient"}, &odd, 3, "re-encoded", 1, 23, 15},
        {"auto-orient, digits of another count", {"auto-orient"}, &narrow, 6, "re-encoded", 1, 9, 12},
        {"rotate, tag", {"rotate", "90"}, &odd, 1, "lossless tag", 8, 23, 15},
        {"flip-h, tag", {"flip-h"}, &odd, 6, "lossless tag", 5, 23, 15},
    };
    const std::string in = dir / "in.jpg", out = dir / "out.jpg", lib = dir / "lib.jpg";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const fx::image &pic = *c.pic;
        const bytes src = with_segments(
            fx::jpeg_bytes(pic), {ex::app1(ex::camera(true, c.orientation, pic.w, pic.h, false, {})),
                                  xmp_describing(c.orientation, pic.w, pic.h)});
        fx::write_file(in, src);
        std::vector<std::string> args = c.command;
        args.insert(args.end(), {"-v", in, out});
        outcome o = quilm(args);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, in + " -> " + out + ": " + c.path + "\n");
        // Only digits changed: the packet keeps its length.
        const std::vector<bytes> before = meta_segments(src), after = meta_segments(fx::read_file(out));
        EXPECT_EQ(after.back().size(), before.back().size());
        if (std::string(c.path) == "lossless tag") {
            // The library's tag change, and the digit beside it.
            args = c.command;
            args.insert(args.end(), {"--re-encode", in, lib});
            ASSERT_EQ(quilm(args).status, 0);
            const bytes ours = fx::read_file(out), theirs = fx::read_file(lib);
            ASSERT_EQ(ours.size(), theirs.size());
            size_t differ = 0;
            for (size_t k = 0; k < ours.size(); k++)
                differ += ours[k] != theirs[k];
            EXPECT_EQ(differ, 1u);
        }
        if (!have("exiftool"))
            continue;
        const std::string n = std::to_string(c.after);
        EXPECT_EQ(run("exiftool -f -s3 -n -IFD0:Orientation -XMP-tiff:Orientation -XMP-tiff:ImageWidth "
                      "-XMP-tiff:ImageHeight -XMP-exif:ExifImageWidth -XMP-exif:ExifImageHeight " + out),
                  n + "\n" + n + "\n" + std::to_string(c.xmp_w) + "\n" + std::to_string(c.xmp_h) + "\n" +
                      std::to_string(c.xmp_w) + "\n" + std::to_string(c.xmp_h) + "\n");
    }
}

TEST_F(Meta, TheThumbnailTurnsWithThePicture)
{
    if (!have("jpegtran") || !have("djpeg"))
        GTEST_SKIP() << "needs jpegtran and djpeg (libjpeg-turbo-progs)";
    // Orientation 6 is made upright by a quarter turn clockwise, which is
    // jpegtran's -rotate 90.
    const std::string in = dir / "in.jpg", out = dir / "out.jpg", thumb = dir / "t.jpg",
                      turned = dir / "t-turned.jpg", ours = dir / "t-ours.jpg";
    fx::write_file(in, camera_photo(odd, 6));
    ASSERT_EQ(quilm({"auto-orient", in, out}).status, 0);
    const ex::parsed after = ex::parse(meta_segments(fx::read_file(out))[1]);
    fx::write_file(thumb, thumbnail());
    fx::write_file(ours, after.thumbnail);
    ASSERT_EQ(system(("jpegtran -perfect -rotate 90 -outfile " + turned + " " + thumb).c_str()), 0);
    EXPECT_EQ(run("djpeg -pnm " + ours), run("djpeg -pnm " + turned));
}

TEST_F(Meta, StripDropsTheMetadataButAnOrientationStillNeeded)
{
    const std::string in = dir / "in.jpg", out = dir / "out.jpg";
    // Made upright: nothing left but the coding's own segments.
    fx::write_file(in, camera_photo(odd, 6));
    ASSERT_EQ(quilm({"auto-orient", "--strip", in, out}).status, 0);
    std::vector<bytes> left = meta_segments(fx::read_file(out));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(is_jfif(left[0]));
    EXPECT_EQ(fx::decode(out).w, 15);

    // The tag change keeps the one value that shows the picture turned,
    // and the scans as they were.
    const bytes tagged = camera_photo(odd, 1);
    fx::write_file(in, tagged);
    outcome o = quilm({"rotate", "90", "--strip", "-v", in, out});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, in + " -> " + out + ": lossless tag\n");
    const bytes stripped = fx::read_file(out);
    left = meta_segments(stripped);
    ASSERT_EQ(left.size(), 1u);
    ex::parsed p = ex::parse(left[0]);
    EXPECT_EQ(p.ifd0, (std::map<unsigned, uint32_t>{{0x0112, 8}}));
    EXPECT_EQ(fx::decode(stripped), fx::decode(tagged));
    if (have("exiftool")) {
        EXPECT_EQ(run("exiftool -s3 -n -Orientation " + out), "8\n");
        EXPECT_EQ(run("exiftool -s3 -Make -ICC_Profile -XMP:all -IPTC:all -Comment " + out), "");
    }

    // A copy is stripped too, its Adobe segment kept; in place, a file
    // with nothing to strip is left as it is.
    const bytes plain = with_segments(fx::jpeg_bytes(odd), {jfif_segment(72, 72), adobe_segment(),
                                                             comment_segment(), xmp_segment()});
    fx::write_file(in, plain);
    ASSERT_EQ(quilm({"auto-orient", "--strip", in, out}).status, 0);
    left = meta_segments(fx::read_file(out));
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0], jfif_segment(72, 72));
    EXPECT_EQ(left[1], adobe_segment());
    const long long inode = cli::inode(out);
    o = quilm({"auto-orient", "--strip", "-v", "-i", out});
    EXPECT_EQ(o.out, out + ": unchanged\n");
    EXPECT_EQ(cli::inode(out), inode);
}

// APP2 "MPF\0": a Multi-Picture index whose entries point past the
// main picture's end (its contents do not matter here).
bytes mpf_segment()
{
    return fx::segment(0xE2, {'M', 'P', 'F', 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0});
}

TEST_F(Meta, SegmentsThatDescribeTheSourcesCodingGoWithIt)
{
    // The source's JFIF segment (72 x 96 dpi) in place of the fresh one,
    // its densities swapped with the sides.  Its Adobe segment describes
    // the source's coding, not a fresh file's, and stays behind; a
    // Multi-Picture index points at pictures after the source's scans,
    // which no result with new scans keeps.  A tag change keeps both.
    const std::string in = dir / "in.jpg", out = dir / "out.jpg";
    const std::vector<bytes> segs = {jfif_segment(72, 96), adobe_segment(), mpf_segment(),
                                     comment_segment()};
    const bytes odd_src = with_segments(fx::jpeg_bytes(odd), segs);
    const bytes even_src = with_segments(fx::jpeg_bytes(even), segs);
    const bytes tagged_src = fx::insert_after_soi(
        even_src, fx::app1_exif(fx::tiff_block(true, {fx::orientation_entry(true, 1)})));
    const struct {
        std::vector<std::string> command;
        const bytes *src;
        const char *path;
        std::vector<bytes> left;
    } cases[] = {
        {{"rotate", "90"}, &odd_src, "re-encoded", {jfif_segment(96, 72), comment_segment()}},
        {{"flip-h"}, &odd_src, "re-encoded", {jfif_segment(72, 96), comment_segment()}},
        {{"rotate", "90"}, &even_src, "lossless DCT",
         {jfif_segment(96, 72), adobe_segment(), comment_segment()}},
        {{"rotate", "90"}, &tagged_src, "lossless tag", meta_segments(tagged_src)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        fx::write_file(in, *c.src);
        std::vector<std::string> args = c.command;
        args.insert(args.end(), {"-v", in, out});
        outcome o = quilm(args);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, in + " -> " + out + ": " + c.path + "\n");
        std::vector<bytes> left = meta_segments(fx::read_file(out));
        if (std::string(c.path) == "lossless tag")
            left[0] = meta_segments(tagged_src)[0];  // its Orientation changed
        EXPECT_EQ(left, c.left);
    }
}

// --- --re-encode -------------------------------------------------------------

TEST_F(Meta, ReEncodeGivesTheLibrarysBytes)
{
    const fx::image drawing = fx::pattern(6, 4);
    const struct {
        const char *name;
        bytes data;
    } inputs[] = {
        {"tagged.jpg", camera_photo(even, 6)},
        {"upright.jpg", camera_photo(odd, 1)},
        {"untagged.jpg", camera_photo(even, 0)},
        {"plain.jpg", fx::jpeg_bytes(odd)},
        {"drawing.png", fx::png_bytes(drawing)},
        {"drawing.bmp", fx::bmp_bytes(drawing)},
    };
    typedef int (*call2)(const char *, const char *);
    const struct {
        std::vector<std::string> command;
        call2 call;
        int degrees;  // for rotate; angle takes 30
    } commands[] = {
        {{"rotate", "90"}, nullptr, 90},
        {{"rotate", "-90"}, nullptr, -90},
        {{"flip-h"}, quilm_flip_h, 0},
        {{"flip-v"}, quilm_flip_v, 0},
        {{"auto-orient"}, quilm_auto_orient, 0},
        {{"angle", "30"}, nullptr, 0},
    };
    for (const auto &in : inputs) {
        const std::string src = dir / in.name;
        fx::write_file(src, in.data);
        for (const auto &c : commands)
            for (const char *ext : {".jpg", ".png"}) {
                SCOPED_TRACE(std::string(in.name) + " " + c.command[0] + " " + ext);
                const std::string ours = dir / (std::string("ours") + ext),
                                  theirs = dir / (std::string("lib") + ext);
                unlink(ours.c_str());
                std::vector<std::string> args = c.command;
                args.insert(args.end(), {"--re-encode", src, ours});
                ASSERT_EQ(quilm(args).status, 0);
                int ok = c.call ? c.call(src.c_str(), theirs.c_str())
                         : c.command[0] == "rotate" ? quilm_fixed(src.c_str(), theirs.c_str(), c.degrees)
                                                    : quilm_angle(src.c_str(), theirs.c_str(), 30, 0, 0, 0);
                ASSERT_EQ(ok, 1) << quilm_last_error();
                EXPECT_EQ(fx::read_file(ours), fx::read_file(theirs));
            }
    }
}

// --- --max-pixels -----------------------------------------------------------

// A PNG's signature and IHDR alone, declaring w x h: what a bomb's header
// says, with nothing behind it to decode.
bytes png_header(uint32_t w, uint32_t h)
{
    bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    fx::put32(b, true, w);
    fx::put32(b, true, h);
    b.insert(b.end(), {8, 6, 0, 0, 0, 0, 0, 0, 0});  // depth, colour, methods, CRC
    return b;
}

TEST_F(Meta, MaxPixelsRefusesABiggerPictureBeforeItIsDecoded)
{
    const fx::image pic = fx::pattern(6, 4);  // 24 pixels
    bytes top_down = fx::bmp_bytes(pic);
    fx::put_le32(top_down, 22, (uint32_t)-4);
    const struct {
        const char *name;
        bytes data;
        std::string limit;  // "" for the default
        bool refused;
        std::string size;
    } cases[] = {
        {"bomb.png", png_header(16384, 16383), "", true, "16384 x 16383"},
        {"bomb2.png", png_header(13377, 13377), "", false, ""},  // just under the limit
        {"a.png", fx::png_bytes(pic), "24", false, ""},
        {"b.png", fx::png_bytes(pic), "23", true, "6 x 4"},
        {"c.jpg", fx::jpeg_bytes(pic), "23", true, "6 x 4"},
        {"d.bmp", fx::bmp_bytes(pic), "23", true, "6 x 4"},
        {"e.bmp", top_down, "23", true, "6 x 4"},
        {"f.bmp", top_down, "0", false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir / c.name, out = dir / (std::string("out-") + c.name);
        fx::write_file(in, c.data);
        std::vector<std::string> args = {"flip-h", in, out};
        if (!c.limit.empty())
            args.insert(args.begin() + 1, {"--max-pixels", c.limit});
        outcome o = quilm(args);
        const std::string limit = c.limit.empty() ? "178956970" : c.limit;
        if (c.refused) {
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.err, "quilm: picture too large: " + in + ": " + c.size +
                                 " pixels (--max-pixels " + limit + ")\n");
            EXPECT_FALSE(fx::exists(out));
        } else if (c.data.size() > 40) {
            EXPECT_EQ(o.status, 0) << o.err;
        } else {
            // Not refused for its size: the decoder says what is wrong.
            EXPECT_EQ(o.err.find("picture too large"), std::string::npos) << o.err;
        }
    }
    // A tag change and a copy decode nothing, and take any size.
    const std::string tagged = dir / "tagged.jpg", plain = dir / "plain.jpg";
    fx::write_file(tagged, fx::jpeg_with_orientation(pic, 1));
    fx::write_file(plain, fx::jpeg_bytes(pic));
    EXPECT_EQ(quilm({"rotate", "90", "--max-pixels", "1", tagged, dir / "t.jpg"}).status, 0);
    EXPECT_EQ(quilm({"auto-orient", "--max-pixels", "1", plain, dir / "p.jpg"}).status, 0);
}

// --- the DCT-domain turn -----------------------------------------------------

// A PPM of known pixels, for cjpeg.
void write_ppm(const std::string &path, const fx::image &img)
{
    std::string s = "P6\n" + std::to_string(img.w) + " " + std::to_string(img.h) + "\n255\n";
    for (int y = 0; y < img.h; y++)
        for (int x = 0; x < img.w; x++)
            s.append((const char *)img.at(x, y), 3);
    fx::write_file(path, bytes(s.begin(), s.end()));
}

TEST_F(Meta, DctTurnsAreJpegtransPerfectOnesAndTheRestIsReEncoded)
{
    if (!have("jpegtran") || !have("djpeg") || !have("cjpeg"))
        GTEST_SKIP() << "needs cjpeg, jpegtran and djpeg (libjpeg-turbo-progs)";
    // Our commands, and jpegtran's name for the same turn of the picture.
    const struct {
        std::vector<std::string> command;
        const char *jpegtran;
    } turns[] = {
        {{"rotate", "90"}, "-rotate 270"}, {{"rotate", "180"}, "-rotate 180"},
        {{"rotate", "270"}, "-rotate 90"}, {{"flip-h"}, "-flip horizontal"},
        {{"flip-v"}, "-flip vertical"},
    };
    const struct {
        const char *what, *cjpeg;
        int w, h;
    } sources[] = {
        {"4:4:4 aligned", "-sample 1x1", 32, 24},  {"4:4:4 odd", "-sample 1x1", 30, 21},
        {"4:2:2 aligned", "-sample 2x1", 32, 16},  {"4:2:2 odd", "-sample 2x1", 36, 20},
        {"4:2:0 aligned", "-sample 2x2", 48, 32},  {"4:2:0 odd", "-sample 2x2", 40, 36},
        {"grey odd", "-grayscale", 19, 13},        {"progressive", "-sample 2x2 -progressive", 32, 48},
        {"restarts", "-sample 2x2 -restart 1", 64, 48},
    };
    for (const auto &s : sources) {
        const std::string ppm = dir / "src.ppm", src = dir / "src.jpg";
        write_ppm(ppm, fx::smooth(s.w, s.h));
        ASSERT_EQ(system(("cjpeg -quality 85 " + std::string(s.cjpeg) + " -outfile " + src + " " + ppm).c_str()), 0);
        for (const auto &t : turns) {
            SCOPED_TRACE(std::string(s.what) + ", " + t.command[0] + " " + t.jpegtran);
            const std::string ours = dir / "ours.jpg", theirs = dir / "theirs.jpg";
            unlink(theirs.c_str());
            std::vector<std::string> args = t.command;
            args.insert(args.end(), {"-v", src, ours});
            outcome o = quilm(args);
            ASSERT_EQ(o.status, 0) << o.err;
            const bool exact = system(("jpegtran -perfect " + std::string(t.jpegtran) + " -outfile " +
                                       theirs + " " + src + " 2>/dev/null").c_str()) == 0;
            EXPECT_EQ(o.out, src + " -> " + ours + (exact ? ": lossless DCT\n" : ": re-encoded\n"));
            if (exact) {
                EXPECT_EQ(run("djpeg -pnm " + ours), run("djpeg -pnm " + theirs));
            }
        }
    }
}

// --- a re-encode with the source's settings ---------------------------------

// What a JPEG's headers say of its coding, read apart from the library:
// each component's sampling factors and its quantisation table (natural
// order, row by row).
struct coding {
    std::vector<std::pair<int, int>> sampling;
    std::vector<std::vector<unsigned>> tables;
    bool operator==(const coding &o) const { return sampling == o.sampling && tables == o.tables; }
};

// The natural index of each zigzag position: the diagonals in turn,
// upwards on the even ones.
std::vector<int> zigzag()
{
    std::vector<int> z;
    for (int d = 0; d < 15; d++)
        for (int i = 0; i <= d; i++) {
            const int r = d % 2 ? i : d - i, c = d - r;
            if (r < 8 && c < 8)
                z.push_back(r * 8 + c);
        }
    return z;
}

coding coding_of(const bytes &jpeg)
{
    const std::vector<int> z = zigzag();
    std::vector<unsigned> defined[4];
    std::vector<int> slots;
    coding c;
    for (const bytes &s : header_segments(jpeg)) {
        if (s[1] == 0xDB)
            for (size_t i = 4; i < s.size();) {
                const unsigned wide = s[i] >> 4, t = s[i] & 3;
                std::vector<unsigned> q(64);
                for (int k = 0; k < 64; k++)
                    q[z[k]] = wide ? s[i + 1 + 2 * k] << 8 | s[i + 2 + 2 * k] : s[i + 1 + k];
                defined[t] = q;
                i += 1 + 64 * (wide + 1);
            }
        if (s[1] == 0xC0 || s[1] == 0xC1 || s[1] == 0xC2)
            for (int k = 0; k < s[9]; k++) {
                c.sampling.push_back({s[11 + 3 * k] >> 4, s[11 + 3 * k] & 15});
                slots.push_back(s[12 + 3 * k]);
            }
    }
    for (int t : slots)
        c.tables.push_back(defined[t & 3]);
    return c;
}

// The coding of a picture whose sides swap: sampling factors and tables
// transposed.
coding transposed(coding c)
{
    for (auto &s : c.sampling)
        std::swap(s.first, s.second);
    for (auto &q : c.tables) {
        std::vector<unsigned> t(64);
        for (int k = 0; k < 64; k++)
            t[k % 8 * 8 + k / 8] = q[k];
        q = t;
    }
    return c;
}

// The mean difference of two pictures of one size, over R, G and B.
double mean_difference(const fx::image &a, const fx::image &b)
{
    double sum = 0;
    for (size_t i = 0; i < a.px.size(); i++)
        if (i % 4 != 3)
            sum += std::abs(a.px[i] - b.px[i]);
    return sum / ((double)a.w * a.h * 3);
}

// The placement that makes stored pixels upright for Orientation 2..8.
const fx::placement upright[9] = {fx::FLIP_H, fx::FLIP_H, fx::FLIP_H, fx::TURN180, fx::FLIP_V,
                                  fx::TRANSPOSE, fx::TURN270, fx::TRANSVERSE, fx::TURN90};

bool swaps(fx::placement p)
{
    return p == fx::TURN90 || p == fx::TURN270 || p == fx::TRANSPOSE || p == fx::TRANSVERSE;
}

// A JPEG through cjpeg with the arguments, or empty.
bytes cjpeg_of(const fx::temp_dir &dir, const fx::image &pic, const std::string &args)
{
    const std::string ppm = dir / "cjpeg.ppm", out = dir / "cjpeg.jpg";
    write_ppm(ppm, pic);
    unlink(out.c_str());
    if (system(("cjpeg " + args + " -outfile " + out + " " + ppm + " 2>/dev/null").c_str()) != 0)
        return {};
    return fx::read_file(out);
}

// The file without its APPn and COM segments: its coding alone.
bytes coding_bytes(const bytes &jpeg)
{
    bytes out(jpeg.begin(), jpeg.begin() + 2);
    size_t p = 2;
    for (const bytes &s : header_segments(jpeg)) {
        if (!((s[1] >= 0xE0 && s[1] <= 0xEF) || s[1] == 0xFE))
            out.insert(out.end(), s.begin(), s.end());
        p += s.size();
    }
    out.insert(out.end(), jpeg.begin() + (long)p, jpeg.end());
    return out;
}

TEST_F(Meta, AReEncodeKeepsTheSourcesTablesAndSamplingTurnedWithThePicture)
{
    // Sides of no whole MCUs, so that only the transposition (which moves
    // no edge to the top or the left) is a DCT turn.
    // A mean difference from the placed source pixels of at most
    // `tolerance` is one more generation at the source's quality; a wrong
    // placement of these gradients is some 25 off.
    struct source {
        const char *what;
        bytes jpeg;
        double tolerance;
    };
    std::vector<source> sources = {{"stb 4:2:0", fx::jpeg_bytes(odd, 80), 3}};
    if (have("cjpeg")) {
        const fx::image wide = fx::smooth(30, 21), grey = fx::smooth(19, 13);
        sources.push_back({"4:2:2, two tables", cjpeg_of(dir, wide, "-quality 90,60 -sample 2x1"), 3});
        sources.push_back({"1:2 (4:4:0)", cjpeg_of(dir, wide, "-quality 85 -sample 1x2"), 3});
        sources.push_back({"grey", cjpeg_of(dir, grey, "-grayscale -quality 75"), 3});
        sources.push_back({"16-bit tables", cjpeg_of(dir, wide, "-quality 10 -sample 2x2"), 8});
        sources.push_back({"progressive", cjpeg_of(dir, odd, "-progressive -sample 2x2"), 3});
    }
    const std::string in = dir / "in.jpg", out = dir / "out.jpg";
    for (const source &s : sources) {
        ASSERT_FALSE(s.jpeg.empty()) << s.what;
        const fx::image stored = fx::decode(s.jpeg);
        const coding before = coding_of(s.jpeg);
        ASSERT_FALSE(before.tables.empty()) << s.what;
        if (s.tolerance > 3) {
            ASSERT_GT(*std::max_element(before.tables[0].begin(), before.tables[0].end()), 255u);
        }
        // Each Orientation made upright, and a rotate of the untagged file.
        for (unsigned v = 2; v <= 9; v++) {
            SCOPED_TRACE(std::string(s.what) + ", " + (v < 9 ? "Orientation " + std::to_string(v) : "rotate 90"));
            const fx::placement p = v < 9 ? upright[v] : fx::TURN90;
            bytes src = s.jpeg;
            if (v < 9)
                src = fx::insert_after_soi(src, ex::app1(ex::camera(true, v, stored.w, stored.h, false, {})));
            fx::write_file(in, src);
            outcome o = v < 9 ? quilm({"auto-orient", "-v", in, out}) : quilm({"rotate", "90", "-v", in, out});
            ASSERT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(o.out, in + " -> " + out + (v == 5 ? ": lossless DCT\n" : ": re-encoded\n"));
            const bytes result = fx::read_file(out);
            const fx::image got = fx::decode(result), want = fx::place(stored, p);
            ASSERT_EQ(got.w, want.w);
            ASSERT_EQ(got.h, want.h);
            EXPECT_LT(mean_difference(got, want), s.tolerance);
            EXPECT_EQ(coding_of(result), swaps(p) ? transposed(before) : before);
        }
    }
}

TEST_F(Meta, ASourceTheEncoderCannotTakeIsTheLibrarysReEncodeWithTheMetadata)
{
    if (!have("cjpeg"))
        GTEST_SKIP() << "needs cjpeg (libjpeg-turbo-progs)";
    // Cb and Cr on tables of their own: three tables of 64 values.
    std::string tables;
    for (int t = 0; t < 3; t++)
        for (int k = 0; k < 64; k++)
            tables += std::to_string(2 + t * 3 + k / 8) + (k % 8 == 7 ? "\n" : " ");
    fx::write_file(dir / "tables.txt", text_bytes(tables));
    const bytes coded = cjpeg_of(dir, odd, "-qtables " + dir / "tables.txt" + " -qslots 0,1,2");
    ASSERT_FALSE(coded.empty());
    const std::string in = dir / "in.jpg", out = dir / "out.jpg", lib = dir / "lib.jpg";
    fx::write_file(in, with_segments(coded, {ex::app1(ex::camera(true, 6, odd.w, odd.h, false, {}))}));
    outcome o = quilm({"auto-orient", "-v", in, out});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, in + " -> " + out + ": re-encoded\n");
    ASSERT_EQ(quilm({"auto-orient", "--re-encode", in, lib}).status, 0);
    const bytes result = fx::read_file(out);
    EXPECT_EQ(coding_bytes(result), coding_bytes(fx::read_file(lib)));
    EXPECT_EQ(ex::parse(meta_segments(result)[1]).ifd0.at(0x0112), 1u);
}

TEST_F(Meta, AReEncodeThatCannotDecodeSaysWhatTheLibrarySays)
{
    // Cut inside its scan: the library's decoder refuses it.
    bytes src = camera_photo(odd, 6);
    src.resize(src.size() - 200);
    const std::string in = dir / "in.jpg", out = dir / "out.jpg", lib = dir / "lib.jpg";
    fx::write_file(in, src);
    outcome o = quilm({"auto-orient", in, out});
    EXPECT_EQ(o.status, 1);
    ASSERT_EQ(quilm_auto_orient(in.c_str(), lib.c_str()), 0);
    EXPECT_EQ(o.err, std::string("quilm: ") + quilm_last_error() + "\n");
    EXPECT_FALSE(fx::exists(out));
}

TEST_F(Meta, AutoOrientByDctIsUprightWithOrientationOne)
{
    if (!have("jpegtran") || !have("djpeg"))
        GTEST_SKIP() << "needs jpegtran and djpeg (libjpeg-turbo-progs)";
    // The turn that makes each Orientation value upright, in jpegtran's words.
    const char *upright[9] = {nullptr, nullptr, "-flip horizontal", "-rotate 180", "-flip vertical",
                              "-transpose", "-rotate 90", "-transverse", "-rotate 270"};
    for (unsigned v = 2; v <= 8; v++) {
        SCOPED_TRACE(v);
        const std::string src = dir / "src.jpg", ours = dir / "ours.jpg", theirs = dir / "theirs.jpg",
                          plain = dir / "plain.jpg";
        fx::write_file(plain, fx::jpeg_bytes(even));
        fx::write_file(src, camera_photo(even, v));
        outcome o = quilm({"auto-orient", "-v", src, ours});
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, src + " -> " + ours + ": lossless DCT\n");
        ASSERT_EQ(system(("jpegtran -perfect " + std::string(upright[v]) + " -outfile " + theirs +
                          " " + plain).c_str()), 0);
        EXPECT_EQ(run("djpeg -pnm " + ours), run("djpeg -pnm " + theirs));
        const ex::parsed p = ex::parse(meta_segments(fx::read_file(ours))[0]);
        EXPECT_EQ(p.ifd0.at(0x0112), 1u);
        const bool sides = v >= 5;
        EXPECT_EQ(p.exif.at(0xA002), (uint32_t)(sides ? even.h : even.w));
        EXPECT_EQ(p.exif.at(0xA003), (uint32_t)(sides ? even.w : even.h));
    }
}

}  // namespace
