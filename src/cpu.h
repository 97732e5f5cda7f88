// What the processor offers beyond SSE2, for the kernels chosen at run
// time.
#ifndef QUILM_CPU_H
#define QUILM_CPU_H

namespace quilm {

enum {
    CPU_SSSE3 = 1,
    CPU_CLMUL = 2,     // PCLMULQDQ with SSE4.1
    CPU_AVX2 = 4,      // with the system saving the AVX registers
    CPU_BMI_LZCNT = 8  // BMI1, BMI2 and LZCNT
};

// The CPU_* bits this processor has, read once.
unsigned cpu_features();

}  // namespace quilm

#endif
