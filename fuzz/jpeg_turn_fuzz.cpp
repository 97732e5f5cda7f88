// DCT-domain turns of arbitrary bytes, in every placement.  A turn that
// is made must be a JPEG that stb decodes with the placed sides, whose
// coefficients the reader takes again; and turning it back must give the
// source's coefficients exactly.  A baseline source, turned without
// planes of coefficients, must give what the turn from its planes gives.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "codec.h"
#include "jpeg_coefs.h"
#include "jpeg_turn.h"
#include "fuzz_check.h"

using namespace quilm;

// The placement that undoes each one.
static pix_placement inverse(pix_placement p)
{
    return p == PIX_TURN_90 ? PIX_TURN_270 : p == PIX_TURN_270 ? PIX_TURN_90 : p;
}

static int transposes(pix_placement p)
{
    return p == PIX_TURN_90 || p == PIX_TURN_270 || p == PIX_TRANSPOSE || p == PIX_TRANSVERSE;
}

// The sides in the first frame header, so that pictures too large to
// turn quickly are left alone before anything is allocated for them.
static bool small_frame(const uint8_t *d, size_t n)
{
    for (size_t i = 0; i + 8 < n; i++)
        if (d[i] == 0xFF && (d[i + 1] == 0xC0 || d[i + 1] == 0xC1 || d[i + 1] == 0xC2)) {
            const unsigned h = (unsigned)d[i + 5] << 8 | d[i + 6], w = (unsigned)d[i + 7] << 8 | d[i + 8];
            return (uint64_t)w * h <= ((uint64_t)1 << 22);
        }
    return true;
}

static bool same_coefficients(const jpeg_coefs &a, const jpeg_coefs &b)
{
    if (a.width != b.width || a.height != b.height || a.ncomp != b.ncomp)
        return false;
    for (int i = 0; i < a.ncomp; i++) {
        const jpeg_coef_plane &p = a.comp[i], &q = b.comp[i];
        if (p.blocks_w != q.blocks_w || p.blocks_h != q.blocks_h ||
            memcmp(p.blocks, q.blocks, (size_t)p.blocks_w * p.blocks_h * 128) != 0)
            return false;
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!small_frame(data, size))
        return 0;
    jpeg_coefs src;
    memset(&src, 0, sizeof src);
    const int readable = jpeg_read_coefs(data, size, &src);
    for (int k = 0; k < 8; k++) {
        const pix_placement p = (pix_placement)k;
        unsigned char *out = nullptr;
        size_t n = 0;
        const int made = jpeg_turn(data, size, p, &out, &n);
        unsigned char *planar = nullptr;
        size_t planar_n = 0;
        const int planar_made = readable && jpeg_turn_exact(&src, p) &&
                                jpeg_turn_coefs(data, size, &src, p, &planar, &planar_n);
        check(made == planar_made);
        check(!made || (n == planar_n && memcmp(out, planar, n) == 0));
        free(planar);
        if (!made) {
            check(out == nullptr);
            continue;
        }
        check(readable && jpeg_turn_exact(&src, p));
        int w = 0, h = 0;
        const char *reason = nullptr;
        unsigned char *px = stb_decode_memory(out, n, &w, &h, &reason);
        check(px != nullptr);
        check(w == (transposes(p) ? src.height : src.width));
        check(h == (transposes(p) ? src.width : src.height));
        free(px);

        unsigned char *back = nullptr;
        size_t back_n = 0;
        check(jpeg_turn(out, n, inverse(p), &back, &back_n) == 1);
        jpeg_coefs again;
        memset(&again, 0, sizeof again);
        check(jpeg_read_coefs(back, back_n, &again) == 1);
        check(same_coefficients(src, again));
        jpeg_coefs_release(&again);
        free(back);
        free(out);
    }
    if (readable)
        jpeg_coefs_release(&src);
    return 0;
}
