// Pictures in memory and the heap blocks that hold them.
#ifndef QUILM_RASTER_H
#define QUILM_RASTER_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

namespace quilm {

// An image in memory: rows top to bottom without gaps, pixels R, G, B, A.
// Whoever obtained the block releases it with free.
struct raster {
    int width;
    int height;
    unsigned char *pixels;
};

// Heap blocks of a huge page (2 MiB) or more are asked to be backed by
// huge pages: far fewer page faults when they are first written, and far
// fewer TLB misses when a turn reads its source across the rows.  Every
// block is released with free.
const size_t huge_page = (size_t)2 << 20;

// n bytes on huge pages (rounded up to whole ones) where the system gives
// them, whatever the size.
inline void *huge_block(size_t n)
{
    n = (n + huge_page - 1) & ~(huge_page - 1);
    void *p = nullptr;
    if (posix_memalign(&p, huge_page, n) != 0)
        return nullptr;
    madvise(p, n, MADV_HUGEPAGE);  // only advice: failure is harmless
    return p;
}

// n bytes from the C heap, or null.  Inline, so that the codecs' unit,
// which the test fixtures link alone, has them too.
inline void *heap_block(size_t n)
{
    return n < huge_page ? malloc(n) : huge_block(n);
}

// The same, every byte 0.
inline void *heap_block_cleared(size_t n)
{
    if (n < huge_page)
        return calloc(1, n);
    void *p = huge_block(n);
    if (p)
        memset(p, 0, n);
    return p;
}

// A pixel block for a width x height raster, or null after "out of
// memory".
unsigned char *pix_block(int width, int height);

// Pixels are moved as whole 32-bit units.
inline uint32_t pix_load(const unsigned char *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

inline void pix_store(unsigned char *p, uint32_t v)
{
    memcpy(p, &v, 4);
}

}  // namespace quilm

#endif
