// Heap blocks for pictures and files.
#include "raster.h"

#include <stdlib.h>

#include "error.h"

namespace quilm {

unsigned char *pix_block(int width, int height)
{
    void *px = heap_block((size_t)width * (size_t)height * 4);
    if (!px)
        set_err("out of memory");
    return (unsigned char *)px;
}

}  // namespace quilm
