// Output files: written through a sink, which replaces the input safely
// when the output names it.
#ifndef QUILM_FILES_H
#define QUILM_FILES_H

#include <stddef.h>
#include <stdio.h>

#include "pixel_rows.h"

namespace quilm {

// Whether the two paths name one existing file.
int same_file(const char *a, const char *b);

// A file written whole beside the one it replaces or creates, and renamed
// over it only once complete, so that a failure, a signal or a kill never
// leaves a cut-short file under the name: the rename comes after the last
// write and the close have succeeded.  With `sync` the file is also synced
// before the rename, so that even a crash of the machine leaves under the
// name either the old file or the whole new one: for a result that
// replaces a file the user holds (the input itself), where a crash would
// otherwise cost the original.  A result under a new name or one that
// replaces an earlier result needs no sync and takes none.
//
// The temporary file is ".quilm-" and six letters or digits, then
// `suffix`, in the folder of the target: a name of fixed length, made
// beside any file the file system takes.  An existing target keeps its
// permissions and, where allowed, its owner; a new one gets what a new
// file gets.
struct replacement {
    char *target;  // the file the result goes to: the target's real path
    char *tmp;     // the temporary file
    int fd;        // open for writing, or -1 once closed
    int sync;      // whether the file is synced before the rename
};

// The temporary file for `path`: 1, or 0 with errno set (nothing left
// behind).  A target that exists must be writable.
int replacement_open(replacement *r, const char *path, const char *suffix, int sync);

// With `ok`, syncs the temporary file where asked (through r->fd, when
// still open) and puts it in the target's place (a rename; or, for a file
// not synced that replaces one, an exchange of the names and the old file
// removed); otherwise, or if that fails, removes it.  Returns 1 once renamed, or 0 with errno set.
// Releases r.
int replacement_finish(replacement *r, int ok);

// Where an output file is written: straight to its path, opened with "wb";
// or, when that path names the input file itself, to a new temporary file
// beside it that replaces the input only once it is complete and synced,
// so that neither a failure nor a crash destroys the original.
struct sink {
    FILE *fp;
    const char *path;   // the output path as passed, for messages
    replacement rep;    // in place: the temporary file and the file it replaces
    int in_place;
    unsigned char *buf; // gathers small pieces, or null to write straight through
    size_t used;
    int seekable;       // a regular file, whose written bytes can be overwritten
    int failed;
};

// Opens the output; 0 after "failed to write output: %s".  A buffered
// sink gathers an encoder's many small pieces into large writes.
int sink_open(sink *s, const char *path, int in_place, int buffered);
void sink_write(sink *s, const void *data, size_t n);
// Overwrites n bytes written earlier, at `offset` from the start; the
// next write goes to the end again.
void sink_patch(sink *s, size_t offset, const void *data, size_t n);
// The sink as an encoder's byte sink; it patches where the output is a
// regular file, and not where it is a pipe or a device.
byte_sink sink_bytes(sink *s);
// Closes the output; `ok` is what the producer of its bytes reported.
// Returns 1, or 0 after "failed to write output: %s".
int sink_close(sink *s, int ok);

// Writes the bytes as the whole output file, with one message on failure.
int write_bytes(const char *path, const unsigned char *bytes, size_t length, int in_place);

}  // namespace quilm

#endif
