// Writes the seed corpora of the fuzz targets from the test fixtures:
// make_seeds DIR  ->  DIR/exif/..., DIR/ops/..., DIR/jpeg_writer/...,
// DIR/png_writer/..., DIR/bmp_reader/... and DIR/jpeg_decoder/...
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "bmp_files.h"
#include "fixtures.h"
#include "jpeg_files.h"

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    const std::string dir = argv[1], exif = dir + "/exif", ops = dir + "/ops",
                      jpeg_writer = dir + "/jpeg_writer", png_writer = dir + "/png_writer",
                      bmp_reader = dir + "/bmp_reader", jpeg_decoder = dir + "/jpeg_decoder";
    mkdir(dir.c_str(), 0755);
    mkdir(exif.c_str(), 0755);
    mkdir(ops.c_str(), 0755);
    mkdir(jpeg_writer.c_str(), 0755);
    mkdir(png_writer.c_str(), 0755);
    mkdir(bmp_reader.c_str(), 0755);
    mkdir(jpeg_decoder.c_str(), 0755);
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
    // Pictures for the encoder: width - 1 and height - 1, then pixels.
    for (const fx::image &img : {fx::pattern(9, 5), fx::pattern(1, 1), fx::pattern(17, 8),
                                 fx::smooth(64, 64), fx::pattern(33, 64)}) {
        fx::bytes b(2 + img.px.size());
        b[0] = (unsigned char)(img.w - 1);
        b[1] = (unsigned char)(img.h - 1);
        std::copy(img.px.begin(), img.px.end(), b.begin() + 2);
        seed(jpeg_writer, b);
    }

    // Pictures for the PNG writer: width - 1, height - 1, a mode byte (each
    // way of making pixels, with and without the newer instructions and a
    // copied strip), then pixel bytes.
    const unsigned char sides[][2] = {{0, 0}, {16, 4}, {199, 98}, {255, 77}};
    for (unsigned mode : {0u, 7u, 11u, 18u, 27u, 31u})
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
    return 0;
}
