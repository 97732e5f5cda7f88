// One file through the library: what it will get, the call, the message
// with the system's reason, metadata and times carried over, and standard
// input and output through memory files.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "formats.h"
#include "quilm.h"

static const char reason_empty[] = "empty file";

// The rest of an open file; false with errno set.
static bool read_rest(int fd, std::string *out)
{
    out->clear();
    char buf[1 << 16];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out->append(buf, (size_t)n);
    }
}

static bool file_read(const char *path, std::string *out)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = read_rest(fd, out);
    int e = errno;
    close(fd);
    errno = e;
    return ok;
}

// The whole of a memory file, from its start.
static bool file_read_fd(int fd, std::string *out)
{
    return lseek(fd, 0, SEEK_SET) == 0 && read_rest(fd, out);
}

static bool write_all(int fd, const char *p, size_t n)
{
    while (n) {
        ssize_t k = write(fd, p, n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0)
            return false;
        p += k;
        n -= (size_t)k;
    }
    return true;
}

static std::string parent_of(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Why an input could not be read, found by looking at it again.
static std::string input_reason(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return strerror(errno);
    struct stat st;
    std::string reason;
    char byte;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
        reason = strerror(EISDIR);
    else if (read(fd, &byte, 1) < 0)
        reason = strerror(errno);
    else if (S_ISREG(st.st_mode) && st.st_size == 0)
        reason = reason_empty;
    close(fd);
    return reason;
}

// Why an output could not be written: the path itself, its folder, and
// then whether the folder has room for a file of the input's size.
static std::string output_reason(const char *path, bool in_place, off_t size)
{
    struct stat st;
    std::string dir = parent_of(path);
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return strerror(EISDIR);
        if (access(path, W_OK) != 0)
            return strerror(errno);
        if (!S_ISREG(st.st_mode))
            return "";
    } else if (errno != ENOENT) {
        return strerror(errno);
    } else if (stat(dir.c_str(), &st) != 0) {
        return strerror(errno);
    }
    // A new file, and the replacement of a file in place, both need a
    // writable folder.
    if ((in_place || stat(path, &st) != 0) && access(dir.c_str(), W_OK | X_OK) != 0)
        return strerror(errno);
    std::string probe = dir + "/.quilm-space-XXXXXX";
    int fd = mkstemp(&probe[0]);
    if (fd < 0)
        return errno == ENOSPC || errno == EDQUOT ? strerror(errno) : "";
    int e = posix_fallocate(fd, 0, size > 0 ? size : 1);
    close(fd);
    unlink(probe.c_str());
    return e == ENOSPC || e == EDQUOT ? strerror(e) : "";
}

static std::string with_reason(const std::string &text, const std::string &reason)
{
    return reason.empty() ? text : text + ": " + reason;
}

// The library's message for the user: the path as the user gave it, once,
// and the system's reason where a file could not be read or written.
static std::string failure_message(const std::string &lib, const char *lib_in,
                                   const char *lib_out, const cli_task &task, bool in_place,
                                   off_t in_size)
{
    static const char read_failed[] = "cannot read input file: ";
    static const char write_failed[] = "failed to write output: ";
    if (lib.compare(0, sizeof read_failed - 1, read_failed) == 0)
        return with_reason(read_failed + task.in, input_reason(lib_in));
    if (lib.compare(0, sizeof write_failed - 1, write_failed) == 0)
        return with_reason(write_failed + task.out, output_reason(lib_out, in_place, in_size));
    size_t at = lib.find(lib_in);
    if (at != std::string::npos)
        return lib.substr(0, at) + task.in + lib.substr(at + strlen(lib_in));
    return lib + ": " + task.in;
}

// A memory file for standard input or output, named by a path the library
// can open.
struct mem_file {
    int fd = -1;
    char path[64] = "";
};

static bool mem_file_open(mem_file *m, const char *name)
{
    m->fd = memfd_create(name, MFD_CLOEXEC);
    if (m->fd < 0)
        return false;
    snprintf(m->path, sizeof m->path, "/proc/self/fd/%d", m->fd);
    return true;
}

static void mem_file_close(mem_file *m)
{
    if (m->fd >= 0)
        close(m->fd);
    m->fd = -1;
}

static int library_call(const cli_options &opt, const char *in, const char *out)
{
    switch (opt.command) {
    case CMD_ROTATE: return quilm_fixed(in, out, opt.degrees);
    case CMD_FLIP_H: return quilm_flip_h(in, out);
    case CMD_FLIP_V: return quilm_flip_v(in, out);
    case CMD_AUTO_ORIENT: return quilm_auto_orient(in, out);
    case CMD_ANGLE:
        return quilm_angle(in, out, opt.angle, opt.background[0], opt.background[1],
                           opt.background[2]);
    }
    return 0;
}

// Replaces the file `name` names (through any links) with `bytes`, by a
// temporary file beside it, keeping the file's permissions.
static bool replace_file(const char *name, const std::string &bytes)
{
    struct stat st;
    char *real = realpath(name, nullptr);
    if (!real)
        return false;
    std::string path = real;
    free(real);
    if (stat(path.c_str(), &st) != 0)
        return false;
    std::string tmp = path + ".quilm-XXXXXX";
    int fd = mkstemp(&tmp[0]);
    if (fd < 0)
        return false;
    bool ok = fchmod(fd, st.st_mode & 07777) == 0 && write_all(fd, bytes.data(), bytes.size()) &&
              fsync(fd) == 0;
    int e = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok)
        unlink(tmp.c_str());
    errno = e;
    return ok;
}

static bool same_file(const struct stat &a, const char *path)
{
    struct stat b;
    return stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

static cli_result failure(const std::string &message)
{
    cli_result r;
    r.what = GOT_FAILED;
    r.message = message;
    return r;
}

static cli_result file_run_paths(const cli_options &opt, const cli_task &task, const char *in,
                                 const char *out, mem_file *out_mem)
{
    bool need_bytes = opt.verbose || opt.lossless_only || opt.keep_metadata;
    struct stat in_st;
    bool in_known = stat(in, &in_st) == 0 && S_ISREG(in_st.st_mode);
    bool in_place = in_known && same_file(in_st, out);

    std::string bytes;
    int in_format = quilm::FORMAT_UNKNOWN;
    if (need_bytes && in_known && file_read(in, &bytes))
        in_format = quilm::detect_format((const unsigned char *)bytes.data(), bytes.size());
    int out_format = quilm::FORMAT_UNKNOWN;
    plan p = PLAN_REENCODE;
    jpeg_metadata meta;
    if (in_format != quilm::FORMAT_UNKNOWN) {
        int fallback = opt.command == CMD_AUTO_ORIENT ? quilm::FORMAT_JPEG : in_format;
        out_format = quilm::format_from_path(out, fallback);
        p = plan_for(opt.command, (const unsigned char *)bytes.data(), bytes.size(), out_format);
        if (opt.lossless_only && p == PLAN_REENCODE && out_format == quilm::FORMAT_JPEG) {
            cli_result r;
            r.what = GOT_SKIPPED;
            r.message = "would be re-encoded, skipped: " + task.in;
            return r;
        }
        if (opt.keep_metadata && p == PLAN_REENCODE && in_format == quilm::FORMAT_JPEG &&
            out_format == quilm::FORMAT_JPEG)
            meta = jpeg_metadata_of((const unsigned char *)bytes.data(), bytes.size());
    }
    std::string().swap(bytes);  // not held through the call

    if (!library_call(opt, in, out))
        return failure(failure_message(quilm_last_error(), in, out, task, in_place,
                                       in_known ? in_st.st_size : 0));

    if (!meta.exif.empty() || !meta.icc.empty()) {
        std::string fresh, whole;
        bool ok;
        errno = 0;
        if (out_mem) {
            ok = file_read_fd(out_mem->fd, &fresh) && jpeg_with_metadata(fresh, meta, &whole) &&
                 ftruncate(out_mem->fd, 0) == 0 && lseek(out_mem->fd, 0, SEEK_SET) == 0 &&
                 write_all(out_mem->fd, whole.data(), whole.size());
        } else {
            ok = file_read(out, &fresh) && jpeg_with_metadata(fresh, meta, &whole) &&
                 replace_file(out, whole);
        }
        if (!ok)
            return failure(with_reason("failed to write output: " + task.out,
                                       errno ? strerror(errno) : ""));
    }

    if (opt.preserve && in_known) {
        struct stat out_st;
        bool already = stat(out, &out_st) == 0 &&
                       out_st.st_mtim.tv_sec == in_st.st_mtim.tv_sec &&
                       out_st.st_mtim.tv_nsec == in_st.st_mtim.tv_nsec;
        struct timespec times[2] = {in_st.st_atim, in_st.st_mtim};
        if (!already && utimensat(AT_FDCWD, out, times, 0) != 0)
            return failure(with_reason("cannot set modification time: " + task.out,
                                       strerror(errno)));
    }

    cli_result r;
    r.what = p == PLAN_LOSSLESS ? GOT_LOSSLESS
             : p == PLAN_REENCODE ? GOT_REENCODED
             : in_place ? GOT_UNCHANGED
                        : GOT_COPIED;
    return r;
}

cli_result file_run(const cli_options &opt, const cli_task &task)
{
    mem_file in_mem, out_mem;
    const char *in = task.in.c_str(), *out = task.out.c_str();
    if (task.in == "-") {
        std::string data;
        if (!read_rest(STDIN_FILENO, &data))
            return failure(with_reason("cannot read input file: -", strerror(errno)));
        if (!mem_file_open(&in_mem, "quilm-stdin") ||
            !write_all(in_mem.fd, data.data(), data.size()))
            return failure(with_reason("cannot read input file: -", strerror(errno)));
        in = in_mem.path;
    }
    if (task.out == "-") {
        if (!mem_file_open(&out_mem, "quilm-stdout")) {
            int e = errno;
            mem_file_close(&in_mem);
            return failure(with_reason("failed to write output: -", strerror(e)));
        }
        out = out_mem.path;
    }
    cli_result r = file_run_paths(opt, task, in, out, out_mem.fd >= 0 ? &out_mem : nullptr);
    if (r.what != GOT_FAILED && r.what != GOT_SKIPPED && out_mem.fd >= 0) {
        std::string data;
        if (!file_read_fd(out_mem.fd, &data) || !write_all(STDOUT_FILENO, data.data(), data.size()))
            r = failure(with_reason("failed to write output: -", strerror(errno)));
    }
    mem_file_close(&in_mem);
    mem_file_close(&out_mem);
    return r;
}
