// A zlib stream inflated as stb_image inflates a PNG's image data: the
// compressed bytes come in pieces from a reader, the output goes into one
// buffer (so that matches copy from the output itself), and the stream is
// taken only where stb_image would take it with the very same bytes out.
#ifndef QUILM_INFLATE_H
#define QUILM_INFLATE_H

#include <stddef.h>
#include <stdint.h>

namespace quilm {

// Bytes past `end` that the inflater may overwrite: a whole match started
// before `end`, with the words its copy rounds up to.
const size_t inflate_slack = 320;

// Up to n more bytes of the compressed stream into buf: the count, 0 at
// its end.
typedef size_t (*inflate_reader)(void *context, unsigned char *buf, size_t n);

enum { INFLATE_FAIL = 0, INFLATE_MORE = 1, INFLATE_DONE = 2 };

struct inflater;

// An inflater over the stream `read` gives, writing its output from
// `start` up to `end` (and counting whatever comes after without storing
// it), with an input buffer of `piece` bytes.  Null when there is no
// memory.  Release with free.
inflater *inflate_open(unsigned char *start, unsigned char *end, inflate_reader read,
                       void *context, size_t piece);

// Inflates until the output reaches `stop` (INFLATE_MORE), the stream's
// last block ends (INFLATE_DONE), or the stream is one stb_image would
// refuse, or might read past its end, or that comes to more than
// `max_total` bytes (INFLATE_FAIL; nothing more can be done with it).
// Once the output has reached `end` it is only counted, and `stop` no
// longer matters.
int inflate_run(inflater *z, const unsigned char *stop, uint64_t max_total);

// The next byte of output to be written: all before it is final.
unsigned char *inflate_out(const inflater *z);

}  // namespace quilm

#endif
