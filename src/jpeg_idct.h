// The JPEG decoder's pixel kernels, each giving exactly what stb_image
// computes as the library compiles it (with SSE2): its integer IDCT, its
// upsamplers, and its conversion from YCbCr to RGBA.  Every family has a
// plain variant, the reference, and SSE2 and AVX2 ones that run the same
// integer operations; the kernel table chooses among them.
#ifndef QUILM_JPEG_IDCT_H
#define QUILM_JPEG_IDCT_H

#include <stddef.h>
#include <stdint.h>

namespace quilm {

// A block for the inverse DCT: its coefficients as coded (natural
// order, 16-byte aligned), their quantisation factors, and where its 8
// rows of 8 samples go, `stride` bytes apart.
struct jpeg_idct_job {
    const int16_t *coefs;
    const uint16_t *quant;
    unsigned char *out;
    size_t stride;
};

// The n blocks dequantised (each product cut to 16 bits) and through the
// inverse DCT, as stb_image's SSE2 IDCT computes it: 16-bit sums that
// wrap, saturation to 16 bits between the passes and to 8 bits at the
// end.  The AVX2 variant does two blocks at once.
typedef void jpeg_idct_fn(const jpeg_idct_job *jobs, int n);
jpeg_idct_fn jpeg_idct_plain, jpeg_idct_sse2, jpeg_idct_avx2;

// Which coefficients of a block (natural order) are not zero: bit k for
// the coefficient k-th in zigzag order.  For the progressive refinement
// scans, whose correction bits go to those coefficients.
typedef uint64_t jpeg_nonzero_fn(const int16_t *coefs);
jpeg_nonzero_fn jpeg_nonzero_plain, jpeg_nonzero_sse2;

// The one sample of a block whose AC coefficients are all zero, from its
// dequantised DC coefficient, as the IDCT computes it.
inline unsigned char jpeg_idct_dc(int16_t dc)
{
    int v = (dc * 4096 + 512) >> 10;
    v = v < -32768 ? -32768 : v > 32767 ? 32767 : v;
    v = (v * 4096 + 65536 + (128 << 17)) >> 17;
    return (unsigned char)(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Y, Cb and Cr samples to `count` RGBA pixels (alpha 255), as stb_image's
// SSE2 conversion computes them: its 16-bit arithmetic for the pixels of
// each whole group of 8, its scalar one for the rest of the row.
typedef void jpeg_ycc_fn(unsigned char *out, const unsigned char *y, const unsigned char *cb,
                         const unsigned char *cr, int count);
jpeg_ycc_fn jpeg_ycc_rgba_plain, jpeg_ycc_rgba_sse2, jpeg_ycc_rgba_avx2;

// Upsampling a row of w samples (the nearer and the farther of two rows)
// to twice as many across and down: 3:1 weights each way, the edge
// samples repeated.
typedef void jpeg_up_hv2_fn(unsigned char *out, const unsigned char *near, const unsigned char *far,
                            int w);
jpeg_up_hv2_fn jpeg_up_hv2_plain, jpeg_up_hv2_sse2, jpeg_up_hv2_avx2;

// To twice as many across: 3:1 weights, stb_image's weights for the last
// pair but one reversed (its own quirk), the edge samples repeated.
typedef void jpeg_up_h2_fn(unsigned char *out, const unsigned char *in, int w);
jpeg_up_h2_fn jpeg_up_h2_plain, jpeg_up_h2_sse2, jpeg_up_h2_avx2;

// To twice as many down: 3:1 weights.
typedef void jpeg_up_v2_fn(unsigned char *out, const unsigned char *near, const unsigned char *far,
                           int w);
jpeg_up_v2_fn jpeg_up_v2_plain, jpeg_up_v2_sse2, jpeg_up_v2_avx2;

}  // namespace quilm

#endif
