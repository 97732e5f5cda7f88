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

#include "jpeg_idct.h"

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

// One field per kernel family, each the variant for the features in
// `features`.
struct kernel_table {
    unsigned features;  // the CPU_* bits the table was chosen for
    // The JPEG decoder's (jpeg_idct.h).
    jpeg_idct_fn *jpeg_idct;
    jpeg_nonzero_fn *jpeg_nonzero;
    jpeg_ycc_fn *jpeg_ycc_rgba;
    jpeg_up_hv2_fn *jpeg_up_hv2;
    jpeg_up_h2_fn *jpeg_up_h2;
    jpeg_up_v2_fn *jpeg_up_v2;
};

// The table for this processor, chosen on first use.
const kernel_table &kernels();

// Chooses the table again, for this processor's features within `mask`
// (0: the plain loops everywhere), and returns the mask in force before.
// For tests and the benchmark, while no other thread runs a kernel.
unsigned kernels_restrict(unsigned mask);

}  // namespace quilm

#endif
