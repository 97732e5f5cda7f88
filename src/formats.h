// Image formats: recognising a file by its leading bytes, and choosing
// the output's format by its path.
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

}  // namespace quilm

#endif
