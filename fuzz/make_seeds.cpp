// Writes the seed corpora of the fuzz targets from the test fixtures:
// make_seeds DIR  ->  DIR/exif/..., DIR/ops/..., DIR/jpeg_writer/...,
// DIR/png_writer/..., DIR/bmp_reader/..., DIR/jpeg_turn/... and
// DIR/jpeg_settings/...
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "bmp_files.h"
#include "fixtures.h"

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

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    const std::string dir = argv[1], exif = dir + "/exif", ops = dir + "/ops",
                      jpeg_writer = dir + "/jpeg_writer", png_writer = dir + "/png_writer",
                      bmp_reader = dir + "/bmp_reader", jpeg_turn = dir + "/jpeg_turn",
                      jpeg_settings = dir + "/jpeg_settings";
    mkdir(dir.c_str(), 0755);
    mkdir(exif.c_str(), 0755);
    mkdir(ops.c_str(), 0755);
    mkdir(jpeg_writer.c_str(), 0755);
    mkdir(png_writer.c_str(), 0755);
    mkdir(bmp_reader.c_str(), 0755);
    mkdir(jpeg_turn.c_str(), 0755);
    mkdir(jpeg_settings.c_str(), 0755);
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
    return 0;
}
