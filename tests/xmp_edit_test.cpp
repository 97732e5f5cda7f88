// The XMP edits that go with a turned picture, on packets written out in
// the tests: which values change, which are left, and that nothing is
// read or written outside the segment's length.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fixtures.h"
#include "xmp_edit.h"

namespace {

using fx::bytes;
using quilm::xmp_changes;

// The APP1 segment of an XMP packet: FF E1, length, the identifier with
// its zero byte, the packet.
bytes xmp_app1(const std::string &packet, const char *id = "http://ns.adobe.com/xap/1.0/")
{
    // The + 1 takes in the string's terminating zero, which is part of the identifier in the
    // segment.
    bytes contents(id, id + strlen(id) + 1);
    contents.insert(contents.end(), packet.begin(), packet.end());
    return fx::segment(0xE1, contents);
}

// The packet inside a description, as writers wrap it.
std::string packet(const std::string &attributes, const std::string &elements = "")
{
    // The attributes go last in the start tag of the description and the elements become its
    // content, so one call can place a property in either form, or in both at once.
    return "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
           "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
           "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n"
           " <rdf:Description rdf:about='' xmlns:tiff='http://ns.adobe.com/tiff/1.0/'\n"
           "   xmlns:exif='http://ns.adobe.com/exif/1.0/' " +
           attributes + ">" + elements +
           "</rdf:Description>\n</rdf:RDF></x:xmpmeta>\n<?xpacket end='w'?>";
}

// A zero means that this value is not asked for: changes(1) leaves dimensions alone, and
// changes(0, 480, 640) leaves the orientation alone.
xmp_changes changes(int orientation, int width = 0, int height = 0)
{
    xmp_changes c = {};
    c.orientation = orientation;
    c.width = width;
    c.height = height;
    return c;
}

// The edit on an exact-size copy of the segment (so that a read past it
// shows under the sanitizers): the segment after it and the count.
bytes edited(const bytes &seg, const xmp_changes &c, int *count = nullptr)
{
    // A vector may own spare capacity past its size, where a stray read would go unnoticed; this
    // block ends exactly where the segment does.
    unsigned char *copy = (unsigned char *)malloc(seg.size());
    memcpy(copy, seg.data(), seg.size());
    // The result is the number of values rewritten, not of values found: one that already reads as
    // asked adds nothing.
    const int n = quilm::xmp_edit(copy, seg.size(), &c);
    if (count)
        *count = n;
    bytes out(copy, copy + seg.size());
    free(copy);
    return out;
}

TEST(XmpEdit, ValuesChangeInPlaceInEitherForm)
{
    // Before and after have the same length in each row, since the edit overwrites digits and
    // never moves text. The tiff pair and the exif pair are judged separately: with 3000 by 4000
    // asked, 4000 and 3000 can be exchanged, but 750 has no room for 4000, so its partner 4000
    // stays as well.
    const struct {
        const char *what;
        std::string before;
        xmp_changes c;
        std::string after;
        int count;
    } cases[] = {
        {"attribute, double quotes",
         packet("tiff:Orientation=\"6\""), changes(1), packet("tiff:Orientation=\"1\""), 1},
        {"attribute, single quotes and spaces", packet("tiff:Orientation = '8'"), changes(1),
         packet("tiff:Orientation = '1'"), 1},
        {"element", packet("", "<tiff:Orientation>3</tiff:Orientation>"), changes(6),
         packet("", "<tiff:Orientation>6</tiff:Orientation>"), 1},
        {"element, spaces in its end tag", packet("", "<tiff:Orientation>3</tiff:Orientation\n>"),
         changes(6), packet("", "<tiff:Orientation>6</tiff:Orientation\n>"), 1},
        {"both forms, in two descriptions",
         packet("tiff:Orientation='5'", "<tiff:Orientation>5</tiff:Orientation>"), changes(2),
         packet("tiff:Orientation='2'", "<tiff:Orientation>2</tiff:Orientation>"), 2},
        {"after an attribute holding '>'", packet("dc:x='a>b' tiff:Orientation='6'"), changes(1),
         packet("dc:x='a>b' tiff:Orientation='1'"), 1},
        {"the dimensions swapped, both pairs",
         packet("tiff:ImageWidth='4000' tiff:ImageLength='3000'",
                "<exif:PixelXDimension>4000</exif:PixelXDimension>"
                "<exif:PixelYDimension>3000</exif:PixelYDimension>"),
         changes(1, 3000, 4000),
         packet("tiff:ImageWidth='3000' tiff:ImageLength='4000'",
                "<exif:PixelXDimension>3000</exif:PixelXDimension>"
                "<exif:PixelYDimension>4000</exif:PixelYDimension>"),
         4},
        {"one pair of as many digits, the other not",
         packet("tiff:ImageWidth='4000' tiff:ImageLength='3000' exif:PixelXDimension='4000' "
                "exif:PixelYDimension='750'"),
         changes(0, 3000, 4000),
         packet("tiff:ImageWidth='3000' tiff:ImageLength='4000' exif:PixelXDimension='4000' "
                "exif:PixelYDimension='750'"),
         2},
        {"one of a pair alone", packet("exif:PixelXDimension='640'"), changes(0, 480, 640),
         packet("exif:PixelXDimension='480'"), 1},
        {"already so", packet("tiff:Orientation='1'"), changes(1), packet("tiff:Orientation='1'"), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts at a number no edit returns, so a count that was never stored fails the check.
        int count = -1;
        // Whole segments are compared, which also covers the marker, the length field and the text
        // around the values.
        EXPECT_EQ(edited(xmp_app1(c.before), c.c, &count), xmp_app1(c.after));
        EXPECT_EQ(count, c.count);
    }
}

TEST(XmpEdit, WhatCannotChangeWithoutALengthIsLeftWhole)
{
    // A refusal covers the whole property: with a 6 in one place and a 12 in another, the 6 stays
    // too, so the packet is never left half edited. An orientation has to be a single digit from 1
    // to 8 with nothing around it. The reference &#54; means 6 in XML, but it is five characters
    // long and is left alone.
    const struct {
        const char *what;
        std::string packet;
        xmp_changes c;
    } cases[] = {
        {"two digits", packet("tiff:Orientation='10'"), changes(1)},
        {"0", packet("tiff:Orientation='0'"), changes(1)},
        {"9", packet("tiff:Orientation='9'"), changes(1)},
        {"space around the digit", packet("tiff:Orientation=' 6'"), changes(1)},
        {"a character reference", packet("", "<tiff:Orientation>&#54;</tiff:Orientation>"), changes(1)},
        {"one of two values unfit",
         packet("tiff:Orientation='6'", "<tiff:Orientation>12</tiff:Orientation>"), changes(1)},
        {"a qualified value",
         packet("tiff:Orientation='6'",
                "<tiff:Orientation><rdf:Description><rdf:value>6</rdf:value>"
                "</rdf:Description></tiff:Orientation>"),
         changes(1)},
        {"an element never ended", packet("", "<tiff:Orientation>6"), changes(1)},
        {"digits of another count",
         packet("exif:PixelXDimension='4000' exif:PixelYDimension='750'"), changes(0, 750, 4000)},
        {"a dimension that is no number", packet("tiff:ImageWidth='40x0' tiff:ImageLength='30'"),
         changes(0, 30, 4000)},
        {"nothing asked", packet("tiff:Orientation='6' tiff:ImageWidth='4000'"), changes(0)},
        {"a dimension asked without the other", packet("tiff:ImageWidth='4000'"), changes(0, 3000, 0)},
        // Text that only looks like a property.
        {"a comment", packet("", "<!-- tiff:Orientation='6' --><!-- a > <tiff:Orientation>6</tiff:Orientation> -->"),
         changes(1)},
        {"CDATA", packet("", "<![CDATA[<tiff:Orientation>6</tiff:Orientation>]]>"), changes(1)},
        {"text", packet("", "<dc:description>tiff:Orientation='6'</dc:description>"), changes(1)},
        {"inside another value", packet("dc:title=\"x tiff:Orientation='6'\""), changes(1)},
        {"a longer name", packet("tiff:OrientationX='6' xtiff:Orientation='6'"), changes(1)},
        {"another prefix", packet("", "<tif:Orientation>6</tif:Orientation>"), changes(1)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const bytes seg = xmp_app1(c.packet);
        int count = -1;
        // The segment itself is the expected result, so a partial edit fails here even if the
        // count were reported as 0.
        EXPECT_EQ(edited(seg, c.c, &count), seg);
        EXPECT_EQ(count, 0);
    }
}

TEST(XmpEdit, OnlyTheMainPacketInsideItsSegment)
{
    const std::string p = packet("tiff:Orientation='6'");
    // Another identifier (extended XMP, EXIF) or marker is no packet.
    for (const bytes &seg : {xmp_app1(p, "http://ns.adobe.com/xmp/extension/"),
                             xmp_app1(p, "http://ns.adobe.com/xap/1.0"), xmp_app1(p, "Exif")}) {
        // The second identifier lacks only the final slash, so its zero byte stands where the
        // slash is expected; a comparison of the leading text alone would accept it.
        EXPECT_FALSE(quilm::xmp_is_packet(seg.data(), seg.size()));
        EXPECT_EQ(edited(seg, changes(1)), seg);
    }
    bytes app2 = xmp_app1(p);
    // The second byte of the marker: E2 makes this an APP2 segment with an otherwise valid XMP
    // identifier and packet.
    app2[1] = 0xE2;
    EXPECT_EQ(edited(app2, changes(1)), app2);

    // The segment's length bounds the packet: cut before the value's end,
    // nothing is read or written beyond it, whatever the buffer holds.
    const bytes whole = xmp_app1(p);
    // The text before the digit, up to and including the opening quote, is 18 characters long, so
    // this is the index of the 6 itself.
    const size_t value = std::string(whole.begin(), whole.end()).find("tiff:Orientation='6'") + 18;
    // Every cut short of the whole segment is tried, from no bytes at all to one byte missing.
    for (size_t len = 0; len < whole.size(); len++) {
        SCOPED_TRACE(len);
        bytes seg = whole;
        // The length field counts itself but not the two marker bytes, hence len - 2, high byte
        // first. A cut at 300 stores 298, the bytes 01 2A. Below 2 the difference would wrap, so
        // the field is left as it was.
        if (len >= 2) {
            seg[2] = (unsigned char)((len - 2) >> 8);
            seg[3] = (unsigned char)(len - 2);
        }
        // Four bytes of marker and length, then 29 of identifier with its zero byte: from 33 bytes
        // on it counts as a packet, even with no text after the identifier.
        const bool holds = len >= 4 + 29 && len >= 2;
        // Here the buffer still holds the full segment and only len is shorter, so the answer has
        // to come from the length passed in.
        EXPECT_EQ(quilm::xmp_is_packet(seg.data(), len), holds ? 1 : 0);
        bytes want = seg;
        // The closing quote sits at value + 1 and must lie inside the cut. With len equal to value
        // + 1 the digit is there but its end is not, so it has to stay 6. Once the quote is in,
        // the edit is made even though the tag and the packet are cut off.
        if (len > value + 1)
            want[value] = '1';
        // Cut only now, so that edited copies exactly len bytes and a read past them shows.
        seg.resize(len);
        want.resize(len);
        EXPECT_EQ(edited(seg, changes(1)), want);
    }
    // A length field that runs past the bytes there are.
    bytes longer = whole;
    // Only the low byte is raised, with no carry, so the field claims one byte too many as long as
    // that byte is below 0xFF. A change to the packet text changes this byte too.
    longer[3] = (unsigned char)(longer[3] + 1);
    EXPECT_FALSE(quilm::xmp_is_packet(longer.data(), longer.size()));
    EXPECT_EQ(edited(longer, changes(1)), longer);
}

}  // namespace
