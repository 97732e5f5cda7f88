// An input file, opened once by its path.  Every byte a call reads of it
// comes through this record, from the one open file, so that the bytes
// the format check and the guards saw are the bytes that are decoded: a
// file renamed over the path meanwhile is never read.
#ifndef QUILM_INPUT_H
#define QUILM_INPUT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

namespace quilm {

struct input_file {
    const char *path;      // as passed, for messages
    FILE *fp;              // null for bytes in memory alone
    uint64_t size;         // the file's size when it was opened
    unsigned char *bytes;  // its first `held` bytes; all of them once held == size
    size_t held;
    int owned;             // whether `bytes` is this record's to release
};

// Opens the path (mode "rb") and reads its first min(size, head) bytes.
// Returns 1, or 0 with nothing held when the file cannot be opened, is no
// regular file (a directory), is empty, or cannot be read (no message:
// the caller reports "cannot read input file: %s"; errno keeps the
// system's reason where it gave one).
int input_open(input_file *in, const char *path, size_t head);

// The same on a stream the caller opened for reading (the command-line
// tool, which says why a file cannot be read): the record takes it and
// closes it, on failure too.
int input_open_stream(input_file *in, FILE *fp, const char *path, size_t head);

// Reads the rest of the file, so that `bytes` holds all of it: 1, or 0
// (no memory, or a short read) with what was held still held.
int input_hold_all(input_file *in);

// Copies bytes [offset, offset + n) of the file into buf, from the held
// bytes where they hold them and from the open file beyond.  Returns the
// count copied: short only at the end of the file or when a read fails.
size_t input_read(const input_file *in, uint64_t offset, void *buf, size_t n);

// Releases what the record holds and closes the file (errno stays as it
// was, so that a failure's reason outlives the close).
void input_close(input_file *in);

// A record over bytes in memory, which it does not own (tests, fuzz
// targets): nothing to close.
input_file input_memory(const unsigned char *bytes, size_t length);

}  // namespace quilm

#endif
