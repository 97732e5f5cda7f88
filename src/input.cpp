// Input files read through one open stream.
#include "input.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "raster.h"

namespace quilm {

// pread in full: 0 short only at the end or on an error.
static size_t read_at(int fd, uint64_t offset, void *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        // pread leaves the stream's own position alone, so calls at different offsets don't
        // disturb each other.
        ssize_t k = pread(fd, (char *)buf + got, n - got, (off_t)(offset + got));
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            break;
        got += (size_t)k;
    }
    return got;
}

int input_open(input_file *in, const char *path, size_t head)
{
    FILE *fp = fopen(path, "rb");
    if (!fp) {
        // A zeroed record makes a later input_close harmless.
        memset(in, 0, sizeof *in);
        in->path = path;
        return 0;
    }
    return input_open_stream(in, fp, path, head);
}

int input_open_stream(input_file *in, FILE *fp, const char *path, size_t head)
{
    memset(in, 0, sizeof *in);
    // The pointer is kept, not the text: the caller's string must outlive its use through the
    // record.
    in->path = path;
    in->fp = fp;
    struct stat st;
    if (fstat(fileno(in->fp), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        input_close(in);
        return 0;
    }
    in->size = (uint64_t)st.st_size;
    size_t n = in->size < head ? (size_t)in->size : head;
    in->bytes = (unsigned char *)heap_block(n ? n : 1);
    // Set before the read is checked, so that input_close frees the block on failure.
    in->owned = 1;
    if (!in->bytes || read_at(fileno(in->fp), 0, in->bytes, n) != n) {
        input_close(in);
        return 0;
    }
    in->held = n;
    return 1;
}

int input_hold_all(input_file *in)
{
    if (in->held == in->size)
        return 1;
    if (!in->fp || in->size > SIZE_MAX)
        return 0;
    // The old block stays in place until the new one is complete, which keeps the record usable on
    // failure. On success an owned old block is freed, so pointers taken from `bytes` earlier no
    // longer hold.
    unsigned char *all = (unsigned char *)heap_block((size_t)in->size);
    if (!all)
        return 0;
    memcpy(all, in->bytes, in->held);
    const size_t rest = (size_t)in->size - in->held;
    if (read_at(fileno(in->fp), in->held, all + in->held, rest) != rest) {
        free(all);
        return 0;
    }
    if (in->owned)
        free(in->bytes);
    in->bytes = all;
    in->held = (size_t)in->size;
    in->owned = 1;
    return 1;
}

size_t input_read(const input_file *in, uint64_t offset, void *buf, size_t n)
{
    if (offset >= in->size)
        return 0;
    // Compared by subtraction, as offset + n could overflow. A file that has grown since is still
    // read only up to its size at opening.
    if (n > in->size - offset)
        n = (size_t)(in->size - offset);
    size_t got = 0;
    if (offset < in->held) {
        // With 64 bytes held of 100, a read of 20 at offset 60 copies 4 from memory and 16 from
        // the file.
        got = in->held - (size_t)offset < n ? in->held - (size_t)offset : n;
        memcpy(buf, in->bytes + offset, got);
    }
    if (got < n && in->fp)
        got += read_at(fileno(in->fp), offset + got, (char *)buf + got, n - got);
    return got;
}

void input_close(input_file *in)
{
    const int e = errno;  // the reason of a failure that closes it
    if (in->owned)
        free(in->bytes);
    if (in->fp)
        fclose(in->fp);
    // Cleared so that a second close does nothing; path and size stay.
    in->fp = nullptr;
    in->bytes = nullptr;
    in->held = 0;
    in->owned = 0;
    errno = e;
}

input_file input_memory(const unsigned char *bytes, size_t length)
{
    input_file in;
    memset(&in, 0, sizeof in);
    in.path = "";
    in.size = length;
    // The cast only fits the field's type. `owned` stays 0, so input_close won't free the bytes,
    // and the caller must keep them alive.
    in.bytes = (unsigned char *)bytes;
    in.held = length;
    return in;
}

}  // namespace quilm
