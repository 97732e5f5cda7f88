// Deflate's length symbols, for the inflater's tables and the PNG
// writer's codes alike.
#ifndef QUILM_DEFLATE_LENGTHS_H
#define QUILM_DEFLATE_LENGTHS_H

#include <stdint.h>

namespace quilm {

// Symbols 257 to 285: the shortest length of each and its extra bits;
// then 259, one past the longest length.
static constexpr uint16_t deflate_length_base[30] = {
    3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 259};
static constexpr uint8_t deflate_length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

}  // namespace quilm

#endif
