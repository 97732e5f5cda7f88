// Stands in for the coefficient reader until it arrives: takes no file.
#include "jpeg_coefs.h"

namespace quilm {

int jpeg_read_coefs(const unsigned char *, size_t, jpeg_coefs *)
{
    return 0;
}

void jpeg_coefs_release(jpeg_coefs *) {}

}  // namespace quilm
