// The PNG writer's checksums: CRC-32 (chunks) and Adler-32 (the zlib
// stream).
#ifndef QUILM_PNG_CHECKS_H
#define QUILM_PNG_CHECKS_H

#include <stddef.h>
#include <stdint.h>

namespace quilm {

// The running CRC register over n more bytes (all ones at the start,
// inverted at the end).
uint32_t png_crc_update(uint32_t c, const unsigned char *p, size_t n);

// The running Adler-32 over n more bytes (1 at the start).
uint32_t png_adler_update(uint32_t adler, const unsigned char *p, size_t n);


}  // namespace quilm

#endif
