// Heap blocks for pictures and files.
#include "raster.h"

#include <stdlib.h>
#include <sys/mman.h>

#include "error.h"

namespace quilm {

// Large blocks are asked to be backed by huge pages: far fewer page
// faults when they are first written, and far fewer TLB misses when a turn
// reads its source across the rows.  Either way the block is released
// with free.
static const size_t huge_page = (size_t)2 << 20;

void *huge_block(size_t n)
{
    n = (n + huge_page - 1) & ~(huge_page - 1);
    void *p = nullptr;
    if (posix_memalign(&p, huge_page, n) != 0)
        return nullptr;
    madvise(p, n, MADV_HUGEPAGE);  // only advice: failure is harmless
    return p;
}

void *heap_block(size_t n)
{
    return n < 4 * huge_page ? malloc(n) : huge_block(n);
}

unsigned char *pix_block(int width, int height)
{
    void *px = heap_block((size_t)width * (size_t)height * 4);
    if (!px)
        set_err("out of memory");
    return (unsigned char *)px;
}

}  // namespace quilm
