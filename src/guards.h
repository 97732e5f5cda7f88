// The decoder's guards: the checks that keep files the decoder would
// mishandle away from it, and the decoder on bytes in memory that they
// run it on.
#ifndef QUILM_GUARDS_H
#define QUILM_GUARDS_H

#include <stddef.h>

namespace quilm {

// A file's bytes in memory as the decoder reads them through its
// callbacks.  A read that finds no byte left marks `past_end`: the decoder
// itself would go on with zeros.  With `open_end` the bytes are only the
// start of the file: a skip beyond them marks `past_end` too, and the end
// shows only once the decoder has asked for more, so that up to that
// point the decoder does exactly what it does on the whole file.
struct byte_source {
    const unsigned char *data;
    size_t length;
    size_t pos;
    int past_end;
    int open_end;
};

// The decoder on the bytes, through the callbacks; see stb_decode.
unsigned char *decode_bytes(byte_source *src, int *width, int *height, const char **reason);

// The reason to refuse the file before the decoder sees it, or null.  A
// guard refuses a file only where the decoder, reading it, would come to
// a step it mishandles: overrun a table, allocate for data the file does
// not hold, or fill a picture far larger than the file describes.  Where
// the decoder refuses the file on its own before that step, the guard
// leaves it to the decoder and its reason.
const char *decode_refusal(const unsigned char *bytes, size_t length, int format);

}  // namespace quilm

#endif
