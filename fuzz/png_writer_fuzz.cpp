// Our PNG writer against stb_image_write's on pictures made from the
// input: both must write the same bytes.
//
//   byte 0, 1   the low bytes of the width and height less one
//   byte 2      bits 0-1: the kernels' features; bit 2: rows copied into
//               a strip of the source's own; bits 3-4: how the pixels are
//               made from the rest; bits 5-6: the width's high bits (up to
//               1024 wide, at most 65,536 pixels: 256 KB of filtered rows,
//               across which the window slides); bit 7: a sink that
//               patches, and, for the two ways of making pixels that
//               deflate makes little of, the height eight times the
//               byte's (at most 2^19 pixels: 2 MB of filtered rows, whose
//               stream goes out a megabyte at a time)
//   the rest    pixel bytes
#include <stdint.h>
#include <string.h>

#include <vector>

#include "codec.h"
#include "kernels.h"
#include "png_writer.h"

using namespace quilm;

namespace {

struct source {
    row_source rows;
    const unsigned char *px;
    bool copy;
    std::vector<unsigned char> strip;
};

const unsigned char *strip_of(const row_source *src, int y, int n)
{
    source *s = (source *)src->state;
    const size_t row = (size_t)src->width * 4;
    if (!s->copy)
        return s->px + row * y;
    // An exact-size strip, so that a read past it is caught.
    s->strip.assign(s->px + row * y, s->px + row * (y + n));
    return s->strip.data();
}

void append(void *context, const void *data, size_t n)
{
    std::vector<unsigned char> *b = (std::vector<unsigned char> *)context;
    b->insert(b->end(), (const unsigned char *)data, (const unsigned char *)data + n);
}

// Over bytes already written, and no others.
void overwrite(void *context, size_t offset, const void *data, size_t n)
{
    std::vector<unsigned char> *b = (std::vector<unsigned char> *)context;
    if (offset > b->size() || n > b->size() - offset)
        __builtin_trap();
    memcpy(b->data() + offset, data, n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const unsigned mode = data[2];
    const bool patching = mode & 128, tall = patching && (mode >> 3 & 3) >= 2;
    const int most = tall ? 1 << 19 : 65536;
    int w = 1 + data[0] + 256 * (mode >> 5 & 3), h = (1 + data[1]) * (tall ? 8 : 1);
    if (w * h > most)
        h = most / w;
    const uint8_t *rest = data + 3;
    const size_t n = size - 3;
    std::vector<unsigned char> px((size_t)w * h * 4);
    for (size_t i = 0; i < px.size(); i++) {
        switch (mode >> 3 & 3) {
        case 0:  // the bytes over and over: long matches
            px[i] = n ? rest[i % n] : 0;
            break;
        case 1:  // the bytes, then zeros
            px[i] = i < n ? rest[i] : 0;
            break;
        case 2:  // the bytes over and over, changed a little each time
            px[i] = n ? (unsigned char)(rest[i % n] + i / n) : 0;
            break;
        default:  // noise seeded by the bytes: stored blocks
            px[i] = (unsigned char)((i * 2654435761u ^ (n ? rest[i % n] : 0) * 40503u) >> 13);
            break;
        }
    }

    source s;
    s.rows = {w, h, strip_of, &s};
    s.px = px.data();
    s.copy = mode & 4;
    std::vector<unsigned char> ours, theirs;
    byte_sink to_ours = {append, &ours};
    const byte_sink to_theirs = {append, &theirs};
    if (patching)
        to_ours.patch = overwrite;
    static const unsigned masks[4] = {0, CPU_SSE2, CPU_SSE2 | CPU_CLMUL, CPU_ALL};
    kernels_restrict(masks[mode & 3]);
    if (png_write(&s.rows, &to_ours) != 1 || stb_write_png(&to_theirs, w, h, px.data()) == 0 ||
        ours != theirs)
        __builtin_trap();
    return 0;
}
