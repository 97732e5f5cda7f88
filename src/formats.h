// Image formats: recognising a file by its leading bytes, choosing the
// output's format by its path, and the checks that keep files the decoder
// would mishandle away from it.
#ifndef QUILM_FORMATS_H
#define QUILM_FORMATS_H

#include <stddef.h>

namespace quilm {

enum { FORMAT_UNKNOWN = 0, FORMAT_JPEG = 1, FORMAT_PNG = 2, FORMAT_BMP = 3 };

// FF D8 is JPEG, 89 'P' 'N' 'G' (with 8 bytes present) PNG, 'B' 'M' BMP.
int detect_format(const unsigned char *bytes, size_t length);

// The format named by the text after the path's last '.' (jpg, jpeg, png
// or bmp in any letter case), else the default.
int format_from_path(const char *path, int default_format);

// The reason to refuse the file before the decoder sees it, or null.
const char *decode_refusal(const unsigned char *bytes, size_t length, int format);

}  // namespace quilm

#endif
