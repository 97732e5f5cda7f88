// The feature masks under which tests run every variant of every kernel
// family: from the plain loops alone up to all the processor has.
#ifndef QUILM_TEST_KERNEL_MASKS_H
#define QUILM_TEST_KERNEL_MASKS_H

#include <string>
#include <vector>

#include "kernels.h"

inline std::vector<unsigned> kernel_masks()
{
    using namespace quilm;
    return {0,
            CPU_SSE2,
            CPU_SSE2 | CPU_SSSE3,
            CPU_SSE2 | CPU_SSSE3 | CPU_CLMUL,
            CPU_SSE2 | CPU_SSSE3 | CPU_CLMUL | CPU_AVX2,
            CPU_ALL};
}

inline std::string mask_name(unsigned mask)
{
    return "kernel mask " + std::to_string(mask);
}

// Runs f(mask) with the kernels chosen for each mask in turn, then chooses
// them for the whole processor again.
template <class F>
void for_each_kernel_mask(F f)
{
    for (unsigned m : kernel_masks()) {
        quilm::kernels_restrict(m);
        f(m);
    }
    quilm::kernels_restrict(quilm::CPU_ALL);
}

#endif
