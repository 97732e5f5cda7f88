// The processor's features, from cpuid, and the kernel table.
#include "kernels.h"

#include <cpuid.h>
#include <pthread.h>

namespace quilm {

// Starts from SSE2 alone, which is also the answer when cpuid leaf 1 is unavailable, and adds a
// bit for each group whose tests all pass.
static unsigned cpu_read()
{
    unsigned a, b, c, d, has = CPU_SSE2;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return has;
    if (c & bit_SSSE3)
        has |= CPU_SSSE3;
    if ((c & bit_PCLMUL) && (c & bit_SSE4_1))
        has |= CPU_CLMUL;
    // OSXSAVE has to be known set before xgetbv runs, as the instruction faults where the system
    // has not enabled it.
    const int avx_saved = (c & bit_OSXSAVE) && (c & bit_AVX);
    if (avx_saved) {
        unsigned xcr0_lo, xcr0_hi;
        __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
        // Bits 1 and 2 of XCR0 cover the XMM and YMM state, and both are needed: 7 passes, 3 does
        // not.
        if ((xcr0_lo & 6) == 6 && __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2))
            has |= CPU_AVX2;
    }
    // Outside the AVX test because these instructions use general registers, which need no XCR0
    // support.
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_BMI) && (b & bit_BMI2) &&
        __get_cpuid(0x80000001, &a, &b, &c, &d) && (c & bit_LZCNT))
        has |= CPU_BMI_LZCNT;
    return has;
}

static unsigned cpu_known;
static pthread_once_t cpu_once = PTHREAD_ONCE_INIT;

static void cpu_learn()
{
    cpu_known = cpu_read();
}

unsigned cpu_features()
{
    pthread_once(&cpu_once, cpu_learn);
    return cpu_known;
}

static kernel_table table;
static unsigned table_mask = CPU_ALL;
static pthread_once_t table_once = PTHREAD_ONCE_INIT;

static void kernels_choose(unsigned f)
{
    pix_choose_kernels(f, &table);
    bmp_choose_kernels(f, &table);
    png_checks_choose_kernels(f, &table);
    png_match_choose_kernels(f, &table);
    jpeg_choose_kernels(f, &table);
    jpeg_scan_choose_kernels(f, &table);
    jpeg_reencode_choose_kernels(f, &table);
    png_decoder_choose_kernels(f, &table);
    jpeg_decoder_choose_kernels(f, &table);
    jpeg_recode_choose_kernels(f, &table);
}

static void kernels_choose_default()
{
    kernels_choose(cpu_features() & table_mask);
}

const kernel_table &kernels()
{
    pthread_once(&table_once, kernels_choose_default);
    return table;
}

unsigned kernels_restrict(unsigned mask)
{
    // Spends the once here, so a later kernels() call cannot fill the table again.
    pthread_once(&table_once, kernels_choose_default);
    const unsigned before = table_mask;
    // Unknown bits are dropped: 0xFF is kept as 31.
    table_mask = mask & CPU_ALL;
    kernels_choose(cpu_features() & table_mask);
    return before;
}

}  // namespace quilm
