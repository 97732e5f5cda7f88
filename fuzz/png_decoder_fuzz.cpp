// Our PNG decoder against stb_image on arbitrary bytes: whenever ours
// takes a file, stb_image decodes the same bytes to the same pixels.
// Leaving a file to stb_image is always allowed.  The kernel variants are
// taken in turn, by the input's length.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "codec.h"
#include "input.h"
#include "kernels.h"
#include "png_decoder.h"
#include "fuzz_check.h"

using namespace quilm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const unsigned masks[3] = {0, CPU_SSE2, CPU_ALL};
    const unsigned before = kernels_restrict(masks[size % 3]);
    const input_file in = input_memory(data, size);
    raster ours = {};
    const int taken = png_decode(&in, &ours);
    kernels_restrict(before);
    if (!taken)
        return 0;
    check_same_as_stb(data, size, &ours);
    return 0;
}
