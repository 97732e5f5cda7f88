// Reading input files whole, and the output sink with its in-place
// replacement.
#include "files.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error.h"
#include "raster.h"

namespace quilm {

unsigned char *read_stream(FILE *fp, size_t *length)
{
    struct stat st;
    // A directory opens, but its "size" is no count of bytes to read.
    if (fstat(fileno(fp), &st) == 0 && S_ISDIR(st.st_mode))
        return nullptr;
    if (fseek(fp, 0, SEEK_END) != 0)
        return nullptr;
    long size = ftell(fp);
    if (size <= 0)
        return nullptr;
    rewind(fp);
    unsigned char *bytes = (unsigned char *)heap_block((size_t)size);
    if (bytes && fread(bytes, 1, (size_t)size, fp) != (size_t)size) {
        free(bytes);
        return nullptr;
    }
    if (bytes)
        *length = (size_t)size;
    return bytes;
}

unsigned char *read_file(const char *path, size_t *length)
{
    FILE *fp = fopen(path, "rb");
    if (!fp)
        return nullptr;
    unsigned char *bytes = read_stream(fp, length);
    fclose(fp);
    return bytes;
}

int same_file(const char *a, const char *b)
{
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The encoders hand over their output in pieces (stb's JPEG writer a byte
// per call); a buffered sink gathers them into blocks of this size.
static const size_t sink_block = (size_t)1 << 20;

static int sink_open_temp(sink *s)
{
    static const char suffix[] = ".quilm-XXXXXX";
    struct stat st;
    // A file that could not be opened for writing is not replaced either.
    s->real_path = realpath(s->path, nullptr);
    if (!s->real_path || stat(s->real_path, &st) != 0 || access(s->real_path, W_OK) != 0)
        return 0;
    size_t n = strlen(s->real_path);
    s->tmp_path = (char *)malloc(n + sizeof suffix);
    if (!s->tmp_path)
        return 0;
    memcpy(s->tmp_path, s->real_path, n);
    memcpy(s->tmp_path + n, suffix, sizeof suffix);
    int fd = mkstemp(s->tmp_path);
    if (fd < 0) {
        free(s->tmp_path);
        s->tmp_path = nullptr;
        return 0;
    }
    // The replacement keeps the original's permissions and, where allowed,
    // its owner.
    if (fchmod(fd, st.st_mode & 07777) != 0 ||
        (fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) ||
        !(s->fp = fdopen(fd, "wb"))) {
        close(fd);
        unlink(s->tmp_path);
        return 0;
    }
    return 1;
}

int sink_open(sink *s, const char *path, int in_place, int buffered)
{
    memset(s, 0, sizeof *s);
    s->path = path;
    int ok = in_place ? sink_open_temp(s) : (s->fp = fopen(path, "wb")) != nullptr;
    if (!ok) {
        free(s->real_path);
        free(s->tmp_path);
        set_err("failed to write output: %s", path);
        return 0;
    }
    if (buffered)
        s->buf = (unsigned char *)malloc(sink_block);  // without it, writes go straight through
    return 1;
}

static void sink_put(sink *s, const void *data, size_t n)
{
    if (!s->failed && n && fwrite(data, 1, n, s->fp) != n)
        s->failed = 1;
}

static void sink_flush(sink *s)
{
    sink_put(s, s->buf, s->used);
    s->used = 0;
}

void sink_write(sink *s, const void *data, size_t n)
{
    if (!s->buf || n >= sink_block) {
        if (s->buf)
            sink_flush(s);
        sink_put(s, data, n);
        return;
    }
    if (s->used + n > sink_block)
        sink_flush(s);
    memcpy(s->buf + s->used, data, n);
    s->used += n;
}

static void sink_write_bytes(void *context, const void *data, size_t n)
{
    sink_write((sink *)context, data, n);
}

byte_sink sink_bytes(sink *s)
{
    return byte_sink{sink_write_bytes, s};
}

int sink_close(sink *s, int ok)
{
    if (s->buf) {
        sink_flush(s);
        free(s->buf);
    }
    int bad = !ok || s->failed;
    if (s->tmp_path && !bad && (fflush(s->fp) != 0 || fsync(fileno(s->fp)) != 0))
        bad = 1;
    if (fclose(s->fp) != 0)
        bad = 1;
    if (s->tmp_path) {
        if (!bad && rename(s->tmp_path, s->real_path) != 0)
            bad = 1;
        if (bad)
            unlink(s->tmp_path);
        free(s->tmp_path);
        free(s->real_path);
    }
    if (bad)
        set_err("failed to write output: %s", s->path);
    return !bad;
}

int write_bytes(const char *path, const unsigned char *bytes, size_t length, int in_place)
{
    sink s;
    if (!sink_open(&s, path, in_place, 0))
        return 0;
    sink_write(&s, bytes, length);
    return sink_close(&s, 1);
}

}  // namespace quilm
