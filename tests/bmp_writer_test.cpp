// Our BMP writer against stb_image_write's, byte for byte.
#include <gtest/gtest.h>

#include "bmp_writer.h"
#include "fixtures.h"
#include "transform.h"

using namespace quilm;

namespace {

void append(void *context, const void *data, size_t n)
{
    fx::bytes *b = (fx::bytes *)context;
    b->insert(b->end(), (const unsigned char *)data, (const unsigned char *)data + n);
}

fx::bytes ours(const fx::image &img)
{
    raster r = {img.w, img.h, const_cast<unsigned char *>(img.px.data())};
    placed_rows rows;
    EXPECT_EQ(placed_rows_open(&rows, &r, PIX_AS_IS), 1);
    fx::bytes b;
    const byte_sink out = {append, &b};
    EXPECT_EQ(bmp_write(&rows.rows, &out), 1);
    placed_rows_close(&rows);
    return b;
}

TEST(BmpWriter, SameBytesAsTheCodecs)
{
    // Widths around the four-pixel steps of the colour swap, heights
    // around a strip, and a picture of more than one output block.
    const int sizes[][2] = {{1, 1}, {2, 1}, {3, 5}, {4, 4}, {5, 17}, {7, 16}, {9, 33},
                            {640, 480}, {1025, 300}};
    for (auto &sz : sizes) {
        fx::image img = fx::pattern(sz[0], sz[1]);
        for (size_t i = 0; i < img.px.size(); i++)
            img.px[i] = (unsigned char)(img.px[i] ^ (i * 2654435761u >> 11));
        EXPECT_EQ(ours(img), fx::bmp_bytes(img)) << sz[0] << "x" << sz[1];
    }
}

}  // namespace
