// The processor's features, from cpuid.
#include "cpu.h"

#include <cpuid.h>

namespace quilm {

static unsigned cpu_read()
{
    unsigned a, b, c, d, has = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return 0;
    if (c & bit_SSSE3)
        has |= CPU_SSSE3;
    if ((c & bit_PCLMUL) && (c & bit_SSE4_1))
        has |= CPU_CLMUL;
    const int avx_saved = (c & bit_OSXSAVE) && (c & bit_AVX);
    // xgetbv is an invalid instruction unless the system has set OSXSAVE, hence the test first.
    if (avx_saved) {
        unsigned xcr0_lo, xcr0_hi;
        __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
        // Mask 6 is XCR0 bits 1 and 2, the SSE and AVX register state.
        if ((xcr0_lo & 6) == 6 && __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2))
            has |= CPU_AVX2;
    }
    // Each cpuid call overwrites a to d, so b is tested before the next call.
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_BMI) && (b & bit_BMI2) &&
        __get_cpuid(0x80000001, &a, &b, &c, &d) && (c & bit_LZCNT))
        has |= CPU_BMI_LZCNT;
    return has;
}

// 0 until first asked, then the features with bit 8 set.
static unsigned cpu_known;

unsigned cpu_features()
{
    unsigned has = __atomic_load_n(&cpu_known, __ATOMIC_RELAXED);
    if (!has) {
        // With no features found, 0x100 is stored, so cpuid is not asked again; racing threads
        // store equal values.
        has = cpu_read() | 0x100;
        __atomic_store_n(&cpu_known, has, __ATOMIC_RELAXED);
    }
    return has & 0xFF;
}

}  // namespace quilm
