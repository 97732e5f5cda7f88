// One file: read once, the path it takes, the work (the library's call, or
// the tool's own turn in the DCT domain or re-encode with the source's
// settings), the result put in place through a temporary file beside it,
// and the message with the system's reason.
//
// The library reads the very bytes the tool read, from a memory file, so
// that what the tool decided on them (the path, the size) holds for what
// the library decodes, and the input is read from disk once.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "cli.h"
#include "exif.h"
#include "files.h"
#include "formats.h"
#include "operations.h"
#include "quilm.h"

using namespace quilm;

namespace {

const char read_failed[] = "cannot read input file: ";
const char write_failed[] = "failed to write output: ";

// The rest of an open file; false with errno set.
bool read_rest(int fd, std::string *out)
{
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

bool write_all(int fd, const char *p, size_t n)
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

// The whole file behind fd becomes `data`.
bool rewrite_fd(int fd, const std::string &data)
{
    return ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0 &&
           write_all(fd, data.data(), data.size());
}

bool read_path(const char *path, std::string *out)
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

std::string with_reason(const std::string &text, const std::string &reason)
{
    return reason.empty() ? text : text + ": " + reason;
}

cli_result failure(const std::string &message)
{
    cli_result r;
    r.what = GOT_FAILED;
    r.message = message;
    return r;
}

cli_result got(cli_what what)
{
    cli_result r;
    r.what = what;
    return r;
}

// A memory file, named by a path the library can open.
struct mem_file {
    int fd = -1;
    char path[64] = "";
    ~mem_file()
    {
        if (fd >= 0)
            close(fd);
    }
};

bool mem_file_open(mem_file *m, const char *name)
{
    m->fd = memfd_create(name, MFD_CLOEXEC);
    if (m->fd < 0)
        return false;
    snprintf(m->path, sizeof m->path, "/proc/self/fd/%d", m->fd);
    return true;
}

// The input, read whole once; false with the message.  A folder gets a
// hint, since -r is what takes the pictures in one.
bool read_input(const cli_options &opt, const cli_task &task, std::string *bytes,
                struct stat *st, std::string *message)
{
    int fd = STDIN_FILENO;
    if (task.in != "-" && (fd = open(task.in.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
        *message = with_reason(read_failed + task.in, strerror(errno));
        return false;
    }
    std::string why;
    if (fstat(fd, st) != 0) {
        why = strerror(errno);
    } else if (S_ISDIR(st->st_mode)) {
        const bool batch = opt.in_place || !opt.output_dir.empty();
        why = std::string(strerror(EISDIR)) +
              (batch ? " (give -r for the pictures in it)"
                     : " (give -r with -i or -o for the pictures in it)");
    } else {
        if (S_ISREG(st->st_mode) && st->st_size > 0)
            bytes->reserve((size_t)st->st_size);
        if (!read_rest(fd, bytes))
            why = strerror(errno);
        else if (bytes->empty())
            why = "empty file";
    }
    if (fd != STDIN_FILENO)
        close(fd);
    if (why.empty())
        return true;
    *message = with_reason(read_failed + task.in, why);
    return false;
}

int library_call(const cli_options &opt, const char *in, const char *out)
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

// The library's operation code for a quarter turn or mirror command.
int command_op(const cli_options &opt)
{
    switch (opt.command) {
    case CMD_FLIP_H: return ORIENT_OP_FLIP_H;
    case CMD_FLIP_V: return ORIENT_OP_FLIP_V;
    case CMD_ROTATE: {
        const int n = ((opt.degrees % 360) + 360) % 360;
        return n == 90 ? ORIENT_OP_ROT90 : n == 180 ? ORIENT_OP_ROT180 : ORIENT_OP_ROT270;
    }
    default: return ORIENT_OP_IDENTITY;
    }
}

// The turn or mirror a command asks of the stored pixels: the library's
// placement for its operation code.
pix_placement command_placement(const cli_options &opt)
{
    const int op = command_op(opt);
    return op == ORIENT_OP_IDENTITY ? PIX_AS_IS : turn_placement(op);
}

// The plan for the metadata of a result with new scans, from the source's.
meta_plan new_scans_plan(const cli_options &opt, pix_placement placement)
{
    meta_plan plan;
    plan.strip = opt.strip;
    plan.orientation = opt.command == CMD_AUTO_ORIENT ? 1 : 0;
    plan.resized = true;
    plan.thumb = placement;
    plan.drop_thumb = opt.command == CMD_ANGLE;
    plan.new_scans = true;
    return plan;
}

// Where the result goes: a file replaced (or made) through a temporary
// file beside it, standard output, or a file that is no regular one (a
// device, a pipe), written as it is.
enum target_kind { TARGET_FILE, TARGET_STDOUT, TARGET_STREAM };

struct target {
    target_kind kind = TARGET_FILE;
    replacement rep = {nullptr, nullptr, -1};
    bool rep_open = false;
};

// The temporary file's name ends as the real one does, so that the
// library chooses the format that the real name asks for.
const char *format_suffix(const std::string &path)
{
    switch (format_from_path(path.c_str(), FORMAT_UNKNOWN)) {
    case FORMAT_JPEG: return ".jpg";
    case FORMAT_PNG: return ".png";
    case FORMAT_BMP: return ".bmp";
    default: return "";
    }
}

bool target_open(const cli_task &task, target *t, std::string *message)
{
    if (task.out == "-") {
        t->kind = TARGET_STDOUT;
        return true;
    }
    struct stat st;
    if (stat(task.out.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) {
            *message = with_reason(write_failed + task.out, strerror(EISDIR));
            return false;
        }
        t->kind = TARGET_STREAM;
        return true;
    }
    signals_hold();
    t->rep_open = replacement_open(&t->rep, task.out.c_str(), format_suffix(task.out));
    const int e = errno;
    if (t->rep_open)
        signals_temp(t->rep.tmp);
    signals_release();
    if (!t->rep_open)
        *message = with_reason(write_failed + task.out, strerror(e));
    return t->rep_open;
}

// Renames the temporary file into place, or removes it.
bool target_finish(target *t, bool ok)
{
    if (!t->rep_open)
        return ok;
    signals_hold();
    ok = replacement_finish(&t->rep, ok) && ok;
    const int e = errno;
    t->rep_open = false;
    signals_temp(nullptr);
    signals_release();
    errno = e;
    return ok;
}

// Why the library could not write into `folder`: the error of its last
// write where that says the disk is full, else a disk without room for a
// file of about the input's size.
std::string space_reason(const std::string &folder, size_t in_size, int write_errno)
{
    if (write_errno == ENOSPC || write_errno == EDQUOT)
        return strerror(write_errno);
    struct statvfs fs;
    if (statvfs(folder.c_str(), &fs) != 0)
        return "";
    const unsigned long long room = (unsigned long long)fs.f_bavail * fs.f_frsize;
    return room < (in_size > 65536 ? in_size : 65536) || fs.f_favail == 0 ? strerror(ENOSPC) : "";
}

std::string folder_of(const char *path)
{
    const char *slash = strrchr(path, '/');
    return !slash ? "." : slash == path ? "/" : std::string(path, (size_t)(slash - path));
}

// The library's message for the user: the paths as the user gave them,
// once, and the system's reason where the result could not be written.
std::string library_message(const std::string &lib, const char *lib_in, const char *lib_out,
                            const cli_task &task, size_t in_size, int call_errno)
{
    if (lib.compare(0, sizeof write_failed - 1, write_failed) == 0)
        return with_reason(write_failed + task.out,
                           space_reason(folder_of(lib_out), in_size, call_errno));
    size_t at = lib.find(lib_in);
    if (at != std::string::npos)
        return lib.substr(0, at) + task.in + lib.substr(at + strlen(lib_in));
    return lib + ": " + task.in;
}

}  // namespace

cli_result file_run(const cli_options &opt, const cli_task &task)
{
    std::string bytes, message;
    struct stat in_st;
    if (!read_input(opt, task, &bytes, &in_st, &message))
        return failure(message);
    const unsigned char *b = (const unsigned char *)bytes.data();
    const size_t n = bytes.size();
    const int in_format = detect_format(b, n);
    if (in_format == FORMAT_UNKNOWN)
        return failure("unsupported input format: " + task.in);

    const bool to_stdout = task.out == "-";
    const int fallback = opt.command == CMD_AUTO_ORIENT ? FORMAT_JPEG : in_format;
    const int out_format = to_stdout ? fallback : format_from_path(task.out.c_str(), fallback);
    const bool jpeg_io = in_format == FORMAT_JPEG && out_format == FORMAT_JPEG;
    struct stat out_st;
    const bool in_place = task.in != "-" && !to_stdout && stat(task.out.c_str(), &out_st) == 0 &&
                          out_st.st_dev == in_st.st_dev && out_st.st_ino == in_st.st_ino;

    // The library's rule for the path; where it decodes, a JPEG written
    // as a JPEG is turned in the DCT domain first, where that is exact.
    op_path path = OP_PATH_PIXELS;
    pix_placement placement = command_placement(opt);
    if (opt.command == CMD_AUTO_ORIENT) {
        path = auto_orient_path(b, n);
        placement = auto_orient_placement(b, n);
    } else if (opt.command != CMD_ANGLE) {
        path = turn_path(b, n, out_format);
    }

    std::string data;  // the result, where the tool makes it in memory
    bool have_data = false;
    cli_what what = GOT_FAILED;
    if (path == OP_PATH_COPY) {
        what = GOT_COPIED;
        if (opt.strip && in_format == FORMAT_JPEG && jpeg_has_meta(b, n)) {
            meta_plan strip;
            strip.strip = true;
            have_data = jpeg_with_meta(bytes, false, b, n, strip, &data);
        }
        if (!have_data && in_place)
            return got(GOT_UNCHANGED);
        if (!have_data) {
            data.swap(bytes);
            have_data = true;
            b = (const unsigned char *)data.data();
        }
    } else if (path == OP_PATH_PIXELS) {
        uint64_t w = 0, h = 0;
        if (opt.max_pixels && declared_size(b, n, in_format, &w, &h) && w * h > opt.max_pixels)
            return failure("picture too large: " + task.in + ": " + std::to_string(w) + " x " +
                           std::to_string(h) + " pixels (--max-pixels " +
                           std::to_string(opt.max_pixels) + ")");
        // A JPEG written as a JPEG: turned in the DCT domain where that is
        // exact, else encoded again with its own quantisation tables and
        // sampling factors where the encoder takes them (else, below, by
        // the library's call).
        const bool own_work = jpeg_io && !opt.re_encode && opt.command != CMD_ANGLE;
        std::string turned;
        if (own_work && dct_turn(b, n, placement, &turned)) {
            const unsigned char *t = (const unsigned char *)turned.data();
            if (!jpeg_with_meta(turned, false, t, turned.size(), new_scans_plan(opt, placement),
                                &data))
                data.swap(turned);
            have_data = true;
            what = GOT_DCT;
        } else if (opt.lossless_only && out_format == FORMAT_JPEG) {
            cli_result r;
            r.what = GOT_SKIPPED;
            r.message = "would be re-encoded, skipped: " + task.in;
            return r;
        } else if (own_work) {
            switch (reencode_like_source(b, n, task.in.c_str(), placement, &turned, &message)) {
            case REENCODE_FAILED:
                return failure(message);
            case REENCODE_DONE:
                if (!jpeg_with_meta(turned, true, b, n, new_scans_plan(opt, placement), &data))
                    data.swap(turned);
                have_data = true;
                what = GOT_REENCODED;
                break;
            case REENCODE_REFUSED:
                break;
            }
        }
    }

    target t;
    if (!target_open(task, &t, &message))
        return failure(message);
    mem_file in_mem, out_mem;
    bool ok = true;

    if (!have_data) {
        // The library's own call, on the bytes read, into the temporary
        // file.  A JPEG re-encoded from a JPEG then takes its source's
        // metadata; a tag change stripped keeps its Orientation alone.
        const bool splice = path == OP_PATH_PIXELS && jpeg_io && !opt.re_encode && !opt.strip;
        const bool tag_strip = path == OP_PATH_TAG && opt.strip;
        if (path == OP_PATH_TAG && !opt.strip && !opt.re_encode) {
            // The XMP packet is made to say the Orientation value that
            // the library's tag change stores, a digit for a digit.
            char msg[256] = "";
            const int stored = exif_parse_orientation(b, n, msg, sizeof msg);
            xmp_follow_orientation(&bytes, exif_compose_orientation(command_op(opt), stored));
        }
        const char *lib_out = t.kind == TARGET_FILE ? t.rep.tmp : task.out.c_str();
        if (t.kind == TARGET_STDOUT || (t.kind == TARGET_STREAM && (splice || tag_strip))) {
            if (!mem_file_open(&out_mem, "quilm-output")) {
                target_finish(&t, false);
                return failure(with_reason(write_failed + task.out, strerror(errno)));
            }
            lib_out = out_mem.path;
        }
        if (!mem_file_open(&in_mem, "quilm-input") || !write_all(in_mem.fd, bytes.data(), n)) {
            const int e = errno;
            target_finish(&t, false);
            return failure(with_reason(read_failed + task.in, strerror(e)));
        }
        if (!splice)
            std::string().swap(bytes);  // not held through the call
        errno = 0;
        if (!library_call(opt, in_mem.path, lib_out)) {
            message = library_message(quilm_last_error(), in_mem.path, lib_out, task, n, errno);
            target_finish(&t, false);
            return failure(message);
        }
        what = path == OP_PATH_TAG ? GOT_TAG : GOT_REENCODED;
        if (splice || tag_strip || t.kind == TARGET_STDOUT) {
            std::string written;
            if (!read_path(lib_out, &written)) {
                const int e = errno;
                target_finish(&t, false);
                return failure(with_reason(write_failed + task.out, strerror(e)));
            }
            meta_plan plan;
            if (splice) {
                have_data = jpeg_with_meta(written, true, b, n, new_scans_plan(opt, placement), &data);
            } else if (tag_strip) {
                char msg[256] = "";
                plan.strip = true;
                plan.orientation = exif_parse_orientation(
                    (const unsigned char *)written.data(), written.size(), msg, sizeof msg);
                have_data = jpeg_with_meta(written, false, (const unsigned char *)written.data(),
                                           written.size(), plan, &data);
            }
            if (!have_data) {
                data.swap(written);
                have_data = true;
            }
        }
    }

    // The result in place.
    errno = 0;
    switch (t.kind) {
    case TARGET_FILE:
        if (have_data)
            ok = rewrite_fd(t.rep.fd, data);
        if (ok && opt.preserve) {
            struct timespec times[2] = {in_st.st_atim, in_st.st_mtim};
            ok = futimens(t.rep.fd, times) == 0;
        }
        ok = target_finish(&t, ok);
        break;
    case TARGET_STDOUT:
        ok = write_all(STDOUT_FILENO, data.data(), data.size());
        break;
    case TARGET_STREAM:
        if (have_data) {
            int fd = open(task.out.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            ok = fd >= 0 && write_all(fd, data.data(), data.size());
            const int e = errno;
            if (fd >= 0 && close(fd) != 0 && ok)
                ok = false;
            else
                errno = e;
        }
        break;
    }
    if (!ok)
        return failure(with_reason(write_failed + task.out, errno ? strerror(errno) : ""));
    return got(what);
}
