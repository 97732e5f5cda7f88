// The PNG decoder's row kernels, chosen through the kernel table: row
// filters undone, and RGB rows widened to RGBA.
#ifndef QUILM_PNG_UNFILTER_H
#define QUILM_PNG_UNFILTER_H

#include <stddef.h>

namespace quilm {

// One row's filter (0 to 4) undone: n bytes into cur from the filtered
// bytes raw and the unfiltered row above, prior (all zeros above the first
// row, which makes a first row's filters the ones stb_image uses there),
// with bpp bytes a pixel (1 for samples of under 8 bits).  cur may be raw
// itself or lie before it: each byte of raw is read before any write
// reaches it.  Exactly n bytes are written.
typedef void (*png_unfilter_fn)(unsigned filter, unsigned bpp, unsigned char *cur,
                                const unsigned char *raw, const unsigned char *prior, size_t n);

// The plain loops, the reference; and with SSE2 for 3 and 4 bytes a pixel
// (and every width of the Up filter), the rest through the plain loops.
void png_unfilter_plain(unsigned filter, unsigned bpp, unsigned char *cur,
                        const unsigned char *raw, const unsigned char *prior, size_t n);
void png_unfilter_sse2(unsigned filter, unsigned bpp, unsigned char *cur,
                       const unsigned char *raw, const unsigned char *prior, size_t n);

// n RGB pixels to RGBA with alpha 255; rgb may be read up to 16 bytes
// past its 3n bytes.  The plain loop and SSSE3.
typedef void (*png_rgb_to_rgba_fn)(const unsigned char *rgb, unsigned char *rgba, size_t n);
void png_rgb_to_rgba_plain(const unsigned char *rgb, unsigned char *rgba, size_t n);
void png_rgb_to_rgba_ssse3(const unsigned char *rgb, unsigned char *rgba, size_t n);

}  // namespace quilm

#endif
