// Writes the seed corpora of the fuzz targets from the test fixtures:
// make_seeds DIR  ->  DIR/exif/..., DIR/ops/..., DIR/jpeg_writer/...,
// DIR/png_writer/..., DIR/bmp_reader/..., DIR/jpeg_turn/...,
// DIR/jpeg_settings/..., DIR/png_decoder/..., DIR/jpeg_decoder/... and
// DIR/exif_edit/...
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "bmp_files.h"
#include "exif_blocks.h"
#include "fixtures.h"
#include "png_files.h"

// JPEGs of every layout the DCT-domain turns take, made by cjpeg and
// jpegtran from a picture of known pixels where those tools are
// installed: samplings, sides cut at every block edge, progressive scans,
// restart intervals, 16-bit quantisers, and segments to keep.
static void jpeg_turn_seeds(const std::string &dir, int &n)
{
    if (system("command -v cjpeg >/dev/null 2>&1 && command -v jpegtran >/dev/null 2>&1") != 0)
        return;
    const std::string ppm = dir + "/picture.ppm";
    const fx::image img = fx::pattern(19, 13);
    FILE *f = fopen(ppm.c_str(), "wb");
    if (!f)
        return;
    fprintf(f, "P6 %d %d 255\n", img.w, img.h);
    for (size_t i = 0; i < img.px.size(); i += 4)
        fwrite(&img.px[i], 1, 3, f);
    fclose(f);
    const char *options[] = {
        "-sample 1x1", "-sample 2x2", "-sample 2x1 -progressive", "-sample 1x2 -restart 1",
        "-grayscale -restart 2B", "-sample 2x2 -progressive -restart 1", "-quality 1 -sample 2x2",
        "-sample 2x2 -optimize",
    };
    for (const char *o : options) {
        const std::string out = dir + "/seed" + std::to_string(n++);
        const std::string cmd = std::string("cjpeg ") + o + " " + ppm + " > " + out + " 2>/dev/null";
        if (system(cmd.c_str()) != 0)
            remove(out.c_str());
    }
    // A picture of whole MCUs, which every placement turns.
    const std::string cut = dir + "/seed" + std::to_string(n++);
    if (system(("cjpeg -sample 2x2 " + ppm + " | jpegtran -crop 16x16+0+0 > " + cut).c_str()) != 0)
        remove(cut.c_str());
    remove(ppm.c_str());
}
#include "jpeg_files.h"

// An input of the EXIF and XMP edits' target: its header (what the body
// is, the thumbnail change, the Orientation value and sides asked for, the
// replacement's length), the body, then the replacement thumbnail.
static fx::bytes exif_edit_input(unsigned kind, unsigned thumb_mode, unsigned orientation,
                                 unsigned width, unsigned height, const fx::bytes &body,
                                 const fx::bytes &replacement)
{
    fx::bytes b = {(unsigned char)(kind | thumb_mode << 2), (unsigned char)orientation,
                   (unsigned char)(width >> 8), (unsigned char)width,
                   (unsigned char)(height >> 8), (unsigned char)height,
                   (unsigned char)(replacement.size() >> 8), (unsigned char)replacement.size()};
    b.insert(b.end(), body.begin(), body.end());
    b.insert(b.end(), replacement.begin(), replacement.end());
    return b;
}

// XMP packets with the properties the edits change, in each form, and
// markup that only looks like them.
static fx::bytes xmp_packet(const std::string &inside)
{
    const std::string p =
        "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
        "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
        "rdf:about='' xmlns:tiff='http://ns.adobe.com/tiff/1.0/' "
        "xmlns:exif='http://ns.adobe.com/exif/1.0/' " + inside +
        "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
    return fx::bytes(p.begin(), p.end());
}

static void exif_edit_seeds(const std::string &dir, int &n)
{
    auto seed = [&](const fx::bytes &b) { fx::write_file(dir + "/seed" + std::to_string(n++), b); };
    const fx::bytes thumb = fx::jpeg_bytes(fx::smooth(32, 16), 80),
                    turned = fx::jpeg_bytes(fx::smooth(16, 32), 80);
    for (bool big : {true, false})
        for (bool long_dims : {false, true}) {
            ex::block b = ex::camera(big, 6, 4000, 3000, long_dims, thumb);
            for (unsigned mode = 0; mode < 4; mode++)
                seed(exif_edit_input(1, mode, 1, 3000, 4000, ex::tiff(b), mode >= 2 ? turned : fx::bytes()));
            b.thumbnail_inside = true;
            seed(exif_edit_input(1, 2, 1, 3000, 4000, ex::tiff(b), turned));
            seed(exif_edit_input(1, 1, 8, 0, 0, ex::tiff(b), {}));
            b.thumbnail_inside = false;
            b.padding = 40;
            seed(exif_edit_input(1, 2, 3, 4000, 3000, ex::tiff(b), thumb));
            // A whole segment, and one without a thumbnail.
            seed(exif_edit_input(0, 2, 1, 3000, 4000, ex::app1(b), turned));
            seed(exif_edit_input(1, 1, 1, 3000, 4000, ex::tiff(ex::camera(big, 8, 640, 480, long_dims, {})), {}));
        }
    const std::string dims = "tiff:ImageWidth='4000' tiff:ImageLength='3000'>";
    for (const std::string &inside :
         {"tiff:Orientation='6' " + dims,
          std::string("tiff:Orientation=\"8\">"),
          dims + "<exif:PixelXDimension>4000</exif:PixelXDimension><exif:PixelYDimension>3000"
                 "</exif:PixelYDimension><tiff:Orientation>6</tiff:Orientation>",
          std::string("dc:x='a>b'><!-- tiff:Orientation='6' --><![CDATA[<tiff:Orientation>6"
                      "</tiff:Orientation>]]><tiff:Orientation><rdf:Description><rdf:value>6"
                      "</rdf:value></rdf:Description></tiff:Orientation>")})
        for (unsigned kind : {2u, 0u}) {
            fx::bytes body = xmp_packet(inside);
            if (kind == 0) {
                const std::string id = "http://ns.adobe.com/xap/1.0/";
                fx::bytes contents(id.begin(), id.end());
                contents.push_back(0);
                contents.insert(contents.end(), body.begin(), body.end());
                body = fx::segment(0xE1, contents);
            }
            seed(exif_edit_input(kind, 0, 1, 3000, 4000, body, {}));
        }
}

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    const std::string dir = argv[1], exif = dir + "/exif", ops = dir + "/ops",
                      jpeg_writer = dir + "/jpeg_writer", png_writer = dir + "/png_writer",
                      bmp_reader = dir + "/bmp_reader", jpeg_turn = dir + "/jpeg_turn",
                      jpeg_settings = dir + "/jpeg_settings",
                      png_decoder = dir + "/png_decoder",
                      jpeg_decoder = dir + "/jpeg_decoder", exif_edit = dir + "/exif_edit";
    mkdir(dir.c_str(), 0755);
    mkdir(exif.c_str(), 0755);
    mkdir(ops.c_str(), 0755);
    mkdir(jpeg_writer.c_str(), 0755);
    mkdir(png_writer.c_str(), 0755);
    mkdir(bmp_reader.c_str(), 0755);
    mkdir(jpeg_turn.c_str(), 0755);
    mkdir(jpeg_settings.c_str(), 0755);
    mkdir(png_decoder.c_str(), 0755);
    mkdir(jpeg_decoder.c_str(), 0755);
    mkdir(exif_edit.c_str(), 0755);
    int n = 0;
    auto seed = [&](const std::string &d, const fx::bytes &b) {
        fx::write_file(d + "/seed" + std::to_string(n++), b);
    };

    const fx::image small = fx::pattern(9, 5), tiny = fx::pattern(2, 3);
    const fx::bytes jpeg = fx::jpeg_bytes(small);
    // EXIF blocks of every shape the reader tells apart.
    for (bool big : {false, true}) {
        for (unsigned v : {1u, 3u, 6u, 8u, 9u})
            seed(exif, fx::insert_after_soi({0xFF, 0xD8, 0xFF, 0xD9},
                                            fx::app1_exif(fx::tiff_block(big, {fx::orientation_entry(big, v)}))));
        seed(exif, fx::insert_after_soi(
                       {0xFF, 0xD8, 0xFF, 0xD9},
                       fx::app1_exif(fx::tiff_block(big, {fx::ifd_entry(big, 0x0112, 4, 1, 6),
                                                          fx::orientation_entry(big, 2),
                                                          fx::orientation_entry(big, 5)}))));
    }
    seed(exif, fx::insert_after_soi(
                   fx::insert_after_soi(jpeg, fx::app1_exif(fx::tiff_block(false, {fx::orientation_entry(false, 7)}))),
                   fx::segment(0xE1, {'h', 't', 't', 'p', ':', 0})));
    seed(exif, jpeg);

    // Files for the operations: each format, with and without orientation.
    for (unsigned v : {1u, 2u, 5u, 6u, 8u})
        seed(ops, fx::jpeg_with_orientation(small, v, v % 2 == 0));
    seed(ops, jpeg);
    seed(ops, fx::jpeg_bytes(tiny, 50));
    seed(ops, fx::png_bytes(small));
    seed(ops, fx::png_bytes(fx::pattern(1, 4)));
    // Pictures for the encoder: the low bytes of width - 1 and height - 1,
    // their high bits, then pixels; the last of noise, some megabytes of
    // file.
    fx::image noisy = fx::solid(1024, 512, 0, 0, 0);
    uint32_t state = 1;
    for (size_t i = 0; i < 65536; i++) {
        state = state * 1664525u + 1013904223u;
        noisy.px[i] = (unsigned char)(state >> 24);
    }
    noisy.px.resize(65536);
    for (const fx::image &img : {fx::pattern(9, 5), fx::pattern(1, 1), fx::pattern(17, 8),
                                 fx::smooth(64, 64), fx::pattern(33, 64), noisy}) {
        fx::bytes b(3 + img.px.size());
        b[0] = (unsigned char)((img.w - 1) & 255);
        b[1] = (unsigned char)((img.h - 1) & 255);
        b[2] = (unsigned char)((img.w - 1) >> 8 | ((img.h - 1) >> 8) << 2);
        std::copy(img.px.begin(), img.px.end(), b.begin() + 3);
        seed(jpeg_writer, b);
    }

    // Pictures for the PNG writer: width - 1, height - 1, a mode byte (each
    // way of making pixels, with and without the newer instructions and a
    // copied strip, and into a sink that patches, up to megabytes of noise
    // or of repeats), then pixel bytes.
    const unsigned char sides[][2] = {{0, 0}, {16, 4}, {199, 98}, {255, 77}};
    for (unsigned mode : {0u, 7u, 11u, 18u, 27u, 31u, 96u, 123u, 147u, 224u, 251u})
        for (auto &s : sides) {
            fx::bytes b(3 + small.px.size());
            b[0] = s[0];
            b[1] = s[1];
            b[2] = (unsigned char)mode;
            std::copy(small.px.begin(), small.px.end(), b.begin() + 3);
            seed(png_writer, b);
        }
    const std::string bmp = ops + "/bmp";
    fx::write_bmp(bmp, tiny);

    // BMPs of the layouts the fast path takes, and of some it leaves.
    const fx::image odd = fx::pattern(19, 3);
    for (int bpp : {16, 24, 32})
        for (int header_size : {40, 56, 108, 124})
            for (int compression : {0, 3}) {
                if (compression == 3 && bpp == 24)
                    continue;
                fx::bmp_layout l;
                l.bpp = bpp;
                l.header_size = header_size;
                l.compression = compression;
                l.top_down = (header_size + compression) % 3 == 0;
                seed(bmp_reader, fx::bmp_file(odd, l));
            }
    seed(bmp_reader, fx::bmp_bytes(fx::solid(5, 2, 1, 2, 3, 0)));

    // JPEGs for the DCT-domain turns: stb's own, one of whole blocks with
    // an EXIF block, and cjpeg's of every layout.
    seed(jpeg_turn, jpeg);
    seed(jpeg_turn, fx::insert_after_soi(fx::jpeg_with_orientation(fx::pattern(16, 8), 6),
                                         fx::segment(0xFE, {'h', 'i'})));
    jpeg_turn_seeds(jpeg_turn, n);

    // The same JPEGs for reading their settings, which the re-encoder
    // takes from every one of those layouts.
    seed(jpeg_settings, jpeg);
    jpeg_turn_seeds(jpeg_settings, n);
    // PNGs of every colour type and depth, interlaced or not, palettes
    // with tRNS, keys; stored blocks, fixed codes from stb_image_write and
    // a stream of dynamic codes (Python's zlib at level 9 on 8 rows of 16
    // RGBA pixels).
    const struct {
        int color, depth;
    } kinds[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 2}, {2, 8}, {2, 16}, {3, 1},
                 {3, 4}, {3, 8}, {4, 4}, {4, 8}, {4, 16}, {6, 1}, {6, 8}, {6, 16}};
    int row_filter_seed = 0;
    for (const auto &k : kinds)
        for (int interlace : {0, 1}) {
            fx::png_header h;
            h.width = 5 + row_filter_seed % 7;
            h.height = 3 + row_filter_seed % 5;
            h.color = k.color;
            h.depth = k.depth;
            h.interlace = interlace;
            const unsigned colours = k.color == 3 ? 1u << (k.depth < 8 ? k.depth : 4) : 0;
            std::vector<fx::png_chunk> c = {fx::ihdr(h)};
            if (k.color == 3) {
                c.push_back({"PLTE", fx::bytes(3 * colours, 0x5A)});
                c.push_back({"tRNS", {0, 128}});
            } else if (k.color == 0 || k.color == 2) {
                c.push_back({"tRNS", fx::bytes(k.color == 0 ? 2 : 6, 1)});
            }
            const fx::bytes rows = fx::png_filtered_rows(h, row_filter_seed++, [](int r) { return r % 5; }, colours);
            c.push_back({"IDAT", fx::zlib_stored(rows, 40)});
            c.push_back({"IEND", {}});
            seed(png_decoder, fx::png_assemble(c));
        }
    seed(png_decoder, fx::png_bytes(fx::pattern(9, 5)));
    seed(png_decoder, fx::png_bytes(fx::smooth(70, 20)));
    static const unsigned char dynamic[] = {
        0x78, 0xda, 0xa5, 0xcd, 0x49, 0x0e, 0xc0, 0x30, 0x08, 0x04, 0x41, 0xc0, 0xec, 0xff, 0xff, 0xef,
        0xc4, 0xf6, 0x39, 0x91, 0x22, 0x71, 0x2f, 0x75, 0x13, 0xc5, 0x82, 0x4b, 0x81, 0x53, 0x11, 0xab,
        0x21, 0x65, 0x48, 0x25, 0xac, 0x76, 0x94, 0x31, 0x94, 0x02, 0xed, 0x02, 0xe3, 0xc4, 0x9b, 0xe5,
        0xbf, 0xf0, 0x2b, 0x2a, 0x93, 0xfb, 0xb5, 0x93, 0xfb, 0xb1, 0x3a, 0xba, 0x6f, 0x4b, 0x93, 0xfb,
        0xb5, 0x93, 0xfb, 0xb1, 0x32, 0xba, 0x6f, 0xfb, 0x00, 0x7d, 0xeb, 0x87, 0x11};
    fx::png_header rgba;
    rgba.width = 16;
    rgba.height = 8;
    seed(png_decoder, fx::png_assemble({fx::ihdr(rgba), {"IDAT", fx::bytes(dynamic, dynamic + sizeof dynamic)},
                                        {"IEND", {}}}));
    // Small JPEGs of every kind the decoder takes: stb's writer with and
    // without halved colour, files from known coefficients (grey, every
    // sampling of the first component, restart intervals), and, where the
    // tools are installed, cjpeg's samplings, grey, restarts and
    // progressive files, and jpegtran's progressive copies.
    const fx::image odd_jpeg = fx::pattern(13, 11);
    seed(jpeg_decoder, fx::jpeg_bytes(odd_jpeg, 95));
    seed(jpeg_decoder, fx::jpeg_bytes(odd_jpeg, 60));
    seed(jpeg_decoder, fx::jpeg_bytes(fx::pattern(1, 1), 90));
    const int samplings[][3] = {{1, 1, 1}, {1, 2, 2}, {1, 2, 1}, {1, 1, 2}, {1, 4, 1}, {3, 2, 2}, {3, 1, 1}};
    for (const auto &s : samplings)
        seed(jpeg_decoder, fx::jpeg_from_coefs(fx::random_coefs(21, 10, s[0], s[1], s[2], s[0] == 3 ? 2 : 0,
                                                                (uint32_t)n)));
    if (fx::have_tool("cjpeg"))
        for (const char *a : {"-sample 2x1", "-sample 1x2", "-sample 4x1", "-sample 1x1,2x2,2x2",
                              "-grayscale", "-restart 1B", "-progressive", "-progressive -sample 1x1",
                              "-progressive -grayscale", "-rgb"}) {
            const fx::bytes f = fx::cjpeg(fx::pattern(19, 9), a, std::string(a).find("gray") != std::string::npos);
            if (!f.empty())
                seed(jpeg_decoder, f);
        }
    if (fx::have_tool("jpegtran"))
        for (const char *a : {"-progressive", "-progressive -restart 1B"}) {
            const fx::bytes f = fx::jpegtran(fx::jpeg_bytes(odd_jpeg, 60), a);
            if (!f.empty())
                seed(jpeg_decoder, f);
        }

    // EXIF blocks with IFD1 thumbnails and pixel dimensions, and XMP
    // packets, for their edits.
    exif_edit_seeds(exif_edit, n);
    return 0;
}
