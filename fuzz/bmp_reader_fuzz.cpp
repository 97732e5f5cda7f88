// The BMP fast path against the decoder on arbitrary bytes: whenever the
// fast path takes a file, the decoder takes it too and gives exactly the
// same pixels.  Leaving a file to the decoder is always allowed.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "bmp_reader.h"
#include "decode.h"
#include "codec.h"
#include "fuzz_check.h"

using namespace quilm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The file lives in memory; the fast path reads it as any open file.
    const int fd = memfd_create("bmp", 0);
    check(fd >= 0);
    check(write(fd, data, size) == (ssize_t)size);
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    input_file in;
    raster fast = {};
    const int taken = input_open(&in, path, input_head) && bmp_read(&in, &fast);
    input_close(&in);
    close(fd);
    if (!taken)
        return 0;
    check_same_as_stb(data, size, &fast);
    return 0;
}
