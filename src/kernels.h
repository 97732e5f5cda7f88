// The processor's features, and the one table of the kernels chosen for
// them.  Every unit that has kernels in several widths (plain loops, SSE2,
// AVX2, ...) gives each variant a function of its own and a field here;
// the table is filled once per process, and every caller goes through it.
// The tests run every variant by narrowing the features the table is
// chosen for, down to the plain loops alone.
#ifndef QUILM_KERNELS_H
#define QUILM_KERNELS_H

#include <stddef.h>
#include <stdint.h>

namespace quilm {

enum {
    CPU_SSE2 = 1,       // always on x86-64; left out only to run the plain loops
    CPU_SSSE3 = 2,
    CPU_CLMUL = 4,      // PCLMULQDQ with SSE4.1
    CPU_AVX2 = 8,       // with the system saving the AVX registers
    CPU_BMI_LZCNT = 16  // BMI1, BMI2 and LZCNT
};
const unsigned CPU_ALL = 31;

// The CPU_* bits this processor has, read once.
unsigned cpu_features();

struct jpeg_encoder;
struct jpeg_scan_walk;
struct jpeg_scan;
struct jpeg_idct_job;

// One field per kernel family, each the variant for the features the
// table was chosen for.  A family without a plain loop runs its SSE2
// variant on every x86-64 processor, and is checked against the codec it
// stands in for.
struct kernel_table {
    // Quarter turns and mirrors (transform.cpp): a row of n pixels read
    // backwards from `last`; the output pixels of a transposing map.
    void (*pix_reverse_row)(unsigned char *d, const unsigned char *last, int n);
    void (*pix_map_transposing)(const unsigned char *s, unsigned char *d, int out_w, int out_h,
                                ptrdiff_t start, ptrdiff_t col_step, ptrdiff_t row_step);

    // BMP reading (bmp_reader.cpp): 24-bit rows widened to RGBA in place;
    // 32-bit rows swapped in place, returning the OR of their alpha bytes.
    void (*bmp_widen_rows)(unsigned char *row, int w, int rows);
    uint32_t (*bmp_swap_rows)(unsigned char *p, size_t pixels, int opaque);

    // PNG writing (png_checks.cpp, png_hash.cpp): the running CRC-32 and
    // Adler-32; stb's hash of the three bytes at each of the positions
    // p .. p + 16k - 1 (k whole steps covering n), for the match finder.
    uint32_t (*png_crc)(uint32_t crc, const unsigned char *p, size_t n);
    uint32_t (*png_adler)(uint32_t adler, const unsigned char *p, size_t n);
    void (*png_hash)(const unsigned char *p, uint16_t *out, size_t n);

    // JPEG writing (jpeg_writer_kernels.cpp): the whole scan.
    void (*jpeg_write_scan)(jpeg_encoder *e);

    // The symbols of a DCT-domain turn's scan (jpeg_scan.cpp).
    int (*jpeg_symbols)(const jpeg_scan_walk *walk, jpeg_scan *scan);

    // JPEG writing with a source's settings (jpeg_reencode_kernels.cpp):
    // pixels to Y, Cb and Cr; blocks through the DCT and quantisation.
    void (*jpeg_colour)(const unsigned char *px, int n, int h, int add, float *y, float *cb, float *cr);
    size_t (*jpeg_blocks)(const float *rows, ptrdiff_t stride, int n, const float *scale, int16_t *out);

    // PNG decoding (png_unfilter.cpp): a row's filter undone; RGB pixels
    // widened to RGBA.
    void (*png_unfilter)(unsigned filter, unsigned bpp, unsigned char *cur, const unsigned char *raw,
                         const unsigned char *prior, size_t n);
    void (*png_rgb_to_rgba)(const unsigned char *rgb, unsigned char *rgba, size_t n);

    // DCT-domain turns of a baseline scan (jpeg_recode.cpp): the nonzero
    // AC coefficients of a block, whether one is out of range, their
    // signs changed.
    uint64_t (*jpeg_ac_mask)(int16_t *block, const int16_t *sign, unsigned *outside);

    // JPEG decoding (jpeg_idct.cpp, jpeg_color.cpp): blocks dequantised
    // and through the IDCT; the nonzero coefficients of a block; Y, Cb, Cr
    // to RGBA; chroma upsampled across and down, across, and down.
    void (*jpeg_idct)(const jpeg_idct_job *jobs, int n);
    uint64_t (*jpeg_nonzero)(const int16_t *coefs);
    void (*jpeg_ycc_rgba)(unsigned char *out, const unsigned char *y, const unsigned char *cb,
                          const unsigned char *cr, int count);
    void (*jpeg_up_hv2)(unsigned char *out, const unsigned char *near, const unsigned char *far, int w);
    void (*jpeg_up_h2)(unsigned char *out, const unsigned char *in, int w);
    void (*jpeg_up_v2)(unsigned char *out, const unsigned char *near, const unsigned char *far, int w);
};

// Each family's choice, made by its own unit.
void pix_choose_kernels(unsigned features, kernel_table *t);
void bmp_choose_kernels(unsigned features, kernel_table *t);
void png_checks_choose_kernels(unsigned features, kernel_table *t);
void png_match_choose_kernels(unsigned features, kernel_table *t);
void jpeg_choose_kernels(unsigned features, kernel_table *t);
void jpeg_scan_choose_kernels(unsigned features, kernel_table *t);
void jpeg_reencode_choose_kernels(unsigned features, kernel_table *t);
void png_decoder_choose_kernels(unsigned features, kernel_table *t);
void jpeg_decoder_choose_kernels(unsigned features, kernel_table *t);
void jpeg_recode_choose_kernels(unsigned features, kernel_table *t);

// The table for this processor, chosen on first use.
const kernel_table &kernels();

// Chooses the table again, for this processor's features within `mask`
// (0: the plain loops everywhere), and returns the mask in force before.
// For tests and the benchmark, while no other thread runs a kernel.
unsigned kernels_restrict(unsigned mask);

}  // namespace quilm

#endif
