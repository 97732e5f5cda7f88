// The output sink, and the replacement of a file by a new one written
// whole beside it.
#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error.h"

namespace quilm {

int same_file(const char *a, const char *b)
{
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The encoders hand over their output in pieces (stb's JPEG writer a byte
// per call); a buffered sink gathers them into blocks of this size.
static const size_t sink_block = (size_t)1 << 20;

// The folder part of a path ("." for none) and the name after it.
static char *folder_of(const char *path, const char **name)
{
    const char *slash = strrchr(path, '/');
    *name = slash ? slash + 1 : path;
    if (!slash)
        return strdup(".");
    const size_t n = slash == path ? 1 : (size_t)(slash - path);
    char *dir = (char *)malloc(n + 1);
    if (dir) {
        memcpy(dir, path, n);
        dir[n] = 0;
    }
    return dir;
}

// The target's real path: through its links when it exists, else its
// folder's real path and its own name.
static char *real_target(const char *path)
{
    char *real = realpath(path, nullptr);
    if (real || errno != ENOENT)
        return real;
    const char *name = nullptr;
    char *dir = folder_of(path, &name);
    char *real_dir = dir ? realpath(dir, nullptr) : nullptr;
    free(dir);
    if (real_dir && !*name) {
        free(real_dir);
        errno = EISDIR;
        return nullptr;
    }
    if (!real_dir)
        return nullptr;
    const size_t a = strlen(real_dir), b = strlen(name);
    real = (char *)malloc(a + b + 2);
    if (real) {
        memcpy(real, real_dir, a);
        real[a] = '/';
        memcpy(real + a + 1, name, b + 1);
    }
    free(real_dir);
    return real;
}

// A new file ".quilm-XXXXXX<suffix>" in `dir`, created as a new file is
// (the umask applies), or -1.
static int create_temp(const char *dir, const char *suffix, char **tmp_path)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const size_t d = strlen(dir), x = strlen(suffix);
    char *tmp = (char *)malloc(d + 14 + x + 1);
    if (!tmp)
        return -1;
    memcpy(tmp, dir, d);
    memcpy(tmp + d, "/.quilm-", 8);
    for (int attempt = 0; attempt < 100; attempt++) {
        unsigned char r[6];
        if (getentropy(r, sizeof r) != 0)
            break;
        for (int k = 0; k < 6; k++)
            tmp[d + 8 + k] = letters[r[k] % (sizeof letters - 1)];
        memcpy(tmp + d + 14, suffix, x + 1);
        int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            *tmp_path = tmp;
            return fd;
        }
        if (errno != EEXIST)
            break;
    }
    const int e = errno;
    free(tmp);
    errno = e;
    return -1;
}

int replacement_open(replacement *r, const char *path, const char *suffix, int sync)
{
    r->target = r->tmp = nullptr;
    r->fd = -1;
    r->sync = sync;
    struct stat st;
    int exists = 0;
    r->target = real_target(path);
    if (!r->target)
        return 0;
    if (stat(r->target, &st) == 0) {
        // A file that could not be opened for writing is not replaced either.
        if (access(r->target, W_OK) != 0)
            goto fail;
        exists = 1;
    }
    {
        const char *name = nullptr;
        char *dir = folder_of(r->target, &name);
        r->fd = dir ? create_temp(dir, suffix, &r->tmp) : -1;
        free(dir);
    }
    if (r->fd < 0)
        goto fail;
    // The replacement keeps the original's permissions and, where allowed,
    // its owner.
    if (exists && (fchmod(r->fd, st.st_mode & 07777) != 0 ||
                   (fchown(r->fd, st.st_uid, st.st_gid) != 0 && errno != EPERM)))
        goto fail;
    return 1;
fail:
    const int e = errno;
    if (r->fd >= 0) {
        close(r->fd);
        unlink(r->tmp);
    }
    free(r->tmp);
    free(r->target);
    r->target = r->tmp = nullptr;
    r->fd = -1;
    errno = e;
    return 0;
}

// Puts the finished file in the target's place.  A file that was not
// synced takes the place of an existing target by an exchange of the two
// names, after which the old file, now under the temporary name, is
// removed: as atomic as a rename, without the flush of the new file's data
// that a file system may make on a rename over a file (ext4 does), which
// would be the sync this file is meant to go without.  A new target, or a
// file system that cannot exchange names, takes a rename.
static int put_in_place(const replacement *r)
{
    struct stat st;
    if (!r->sync && lstat(r->target, &st) == 0 && S_ISREG(st.st_mode) &&
        renameat2(AT_FDCWD, r->tmp, AT_FDCWD, r->target, RENAME_EXCHANGE) == 0) {
        unlink(r->tmp);
        return 0;
    }
    return rename(r->tmp, r->target);
}

int replacement_finish(replacement *r, int ok)
{
    int e = 0;
    if (r->fd >= 0) {
        if (ok && r->sync && fsync(r->fd) != 0)
            ok = 0, e = errno;
        if (close(r->fd) != 0 && ok)
            ok = 0, e = errno;
        r->fd = -1;
    }
    if (ok && put_in_place(r) != 0)
        ok = 0, e = errno;
    if (!ok && r->tmp)
        unlink(r->tmp);
    free(r->tmp);
    free(r->target);
    r->tmp = r->target = nullptr;
    if (!ok && e)
        errno = e;
    return ok;
}

// The output opened as fopen's "wb" opens it, created or emptied; but a
// file that is empty already is not truncated again.  A truncation to
// nothing marks a file, on ext4, to have its data flushed when it is
// closed (as for a file rewritten in place), and an empty file here is
// most often a temporary file made for this output by the caller, who
// decides itself whether to sync it.
static FILE *open_output(const char *path)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    struct stat st;
    FILE *fp = nullptr;
    if (fstat(fd, &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size == 0 || ftruncate(fd, 0) == 0))
        fp = fdopen(fd, "wb");
    if (!fp) {
        const int e = errno;
        close(fd);
        errno = e;
    }
    return fp;
}

int sink_open(sink *s, const char *path, int in_place, int buffered)
{
    memset(s, 0, sizeof *s);
    s->path = path;
    s->in_place = in_place;
    int ok;
    if (in_place) {
        ok = replacement_open(&s->rep, path, "", 1) && (s->fp = fdopen(s->rep.fd, "wb")) != nullptr;
        if (s->fp)
            s->rep.fd = -1;  // closed with the stream
        else if (ok)
            replacement_finish(&s->rep, 0);
    } else {
        ok = (s->fp = open_output(path)) != nullptr;
    }
    if (!ok) {
        set_err("failed to write output: %s", path);
        return 0;
    }
    struct stat st;
    s->seekable = fstat(fileno(s->fp), &st) == 0 && S_ISREG(st.st_mode);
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

void sink_patch(sink *s, size_t offset, const void *data, size_t n)
{
    if (s->buf)
        sink_flush(s);
    if (s->failed)
        return;
    // fseeko flushes the stream's own buffer first.
    if (!s->seekable || offset > (size_t)INT64_MAX || fseeko(s->fp, (off_t)offset, SEEK_SET) != 0 ||
        fwrite(data, 1, n, s->fp) != n || fseeko(s->fp, 0, SEEK_END) != 0)
        s->failed = 1;
}

static void sink_write_bytes(void *context, const void *data, size_t n)
{
    sink_write((sink *)context, data, n);
}

static void sink_patch_bytes(void *context, size_t offset, const void *data, size_t n)
{
    sink_patch((sink *)context, offset, data, n);
}

byte_sink sink_bytes(sink *s)
{
    byte_sink b = {sink_write_bytes, s};
    if (s->seekable)
        b.patch = sink_patch_bytes;
    return b;
}

int sink_close(sink *s, int ok)
{
    if (s->buf) {
        sink_flush(s);
        free(s->buf);
    }
    int bad = !ok || s->failed;
    if (s->in_place && !bad && (fflush(s->fp) != 0 || fsync(fileno(s->fp)) != 0))
        bad = 1;
    if (fclose(s->fp) != 0)
        bad = 1;
    if (s->in_place && !replacement_finish(&s->rep, !bad))
        bad = 1;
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
