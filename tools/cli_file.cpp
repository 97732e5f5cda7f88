// One file: opened once, the path it takes, the work (the library's call, or
// the tool's own turn in the DCT domain or re-encode with the source's
// settings), the result put in place through a temporary file beside it,
// and the message with the system's reason.
//
// The input is opened once, as the library opens it: the tool decides on
// the bytes held (the first ones, or all of them for a JPEG and for
// auto-orient, which may copy the file), and the library's operation then
// goes on with that very record, so that what the tool decided on (the
// path, the size) holds for what the library decodes, and every byte of
// the input is read from disk once, straight into the library's buffers.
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
#include "decode.h"
#include "error.h"
#include "exif.h"
#include "files.h"
#include "formats.h"
#include "input.h"
#include "operations.h"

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

// The whole file behind fd becomes the n bytes at p.
bool rewrite_fd(int fd, const unsigned char *p, size_t n)
{
    return ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0 &&
           write_all(fd, (const char *)p, n);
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

// A memory file, named by a path the library can open: where the result
// goes to standard output, or must be read back to be finished.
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

// The input, opened once: a regular file through the library's record,
// its first bytes held and the rest read as the work asks for it;
// standard input, or a file that is no regular one (a pipe), read whole
// into a block that the record owns.  The record is the library's to
// close once an operation has it; closing it again does nothing.
struct tool_input {
    input_file rec;
    struct stat st;
    tool_input() { rec = input_memory(nullptr, 0); }
    ~tool_input() { input_close(&rec); }
};

// All of fd, to its end, into a heap block for the record.
bool read_whole(int fd, input_file *rec)
{
    size_t cap = 1 << 16, n = 0;
    unsigned char *buf = (unsigned char *)malloc(cap);
    for (;;) {
        if (!buf)
            return false;
        if (n == cap) {
            unsigned char *more = (unsigned char *)realloc(buf, cap * 2);
            if (!more) {
                free(buf);
                return false;
            }
            buf = more;
            cap *= 2;
        }
        ssize_t k = read(fd, buf + n, cap - n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0) {
            const int e = errno;
            free(buf);
            errno = e;
            return false;
        }
        if (k == 0)
            break;
        n += (size_t)k;
    }
    *rec = input_memory(buf, n);
    rec->owned = 1;
    return true;
}

// Opens the input; false with the message.  A folder gets a hint, since
// -r is what takes the pictures in one.
bool open_input(const cli_options &opt, const cli_task &task, tool_input *in,
                std::string *message)
{
    int fd = STDIN_FILENO;
    if (task.in != "-" && (fd = open(task.in.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
        *message = with_reason(read_failed + task.in, strerror(errno));
        return false;
    }
    std::string why;
    if (fstat(fd, &in->st) != 0) {
        why = strerror(errno);
    } else if (S_ISDIR(in->st.st_mode)) {
        const bool batch = opt.in_place || !opt.output_dir.empty();
        why = std::string(strerror(EISDIR)) +
              (batch ? " (give -r for the pictures in it)"
                     : " (give -r with -i or -o for the pictures in it)");
    } else if (fd != STDIN_FILENO && S_ISREG(in->st.st_mode) && in->st.st_size > 0) {
        FILE *fp = fdopen(fd, "rb");
        if (!fp) {
            why = strerror(errno);
        } else {
            fd = -1;  // the record's now, closed with it
            errno = 0;
            if (!input_open_stream(&in->rec, fp, task.in.c_str(), input_head))
                why = errno ? strerror(errno) : "";
        }
    } else {
        if (!read_whole(fd, &in->rec))
            why = strerror(errno);
        else if (in->rec.size == 0)
            why = "empty file";
    }
    if (fd >= 0 && fd != STDIN_FILENO)
        close(fd);
    in->rec.path = task.in.c_str();
    if (why.empty() && in->rec.held)
        return true;
    if (why.empty())
        why = strerror(EIO);
    *message = with_reason(read_failed + task.in, why);
    return false;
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

// The library's operation on the open input, which it closes; the error
// text is cleared first, as the public functions clear it.
int library_call(const cli_options &opt, input_file *in, const char *out)
{
    clear_err();
    switch (opt.command) {
    case CMD_ROTATE:
    case CMD_FLIP_H:
    case CMD_FLIP_V: return run_turn(in, out, command_op(opt));
    case CMD_AUTO_ORIENT: return run_auto_orient(in, out);
    case CMD_ANGLE:
        return run_angle(in, out, opt.angle, opt.background[0], opt.background[1],
                         opt.background[2]);
    }
    input_close(in);
    return 0;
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
    replacement rep = {nullptr, nullptr, -1, 0};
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

// The result's file opened; `replaces_input` where it takes the input's
// place, which alone is synced before the rename: a crash then leaves the
// original or the whole result, while any other result is, at worst, not
// there yet (a signal, a kill or a full disk leave no part of it either
// way, since the rename follows the last write).
bool target_open(const cli_task &task, bool replaces_input, target *t, std::string *message)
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
    t->rep_open = replacement_open(&t->rep, task.out.c_str(), format_suffix(task.out),
                                   replaces_input);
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

// The library's message for the user: the input as the user named it,
// once (the messages that name it name the record's path, the user's),
// and the system's reason where the result could not be written.
std::string library_message(const std::string &lib, const char *lib_out, const cli_task &task,
                            uint64_t in_size, int call_errno)
{
    if (lib.compare(0, sizeof write_failed - 1, write_failed) == 0)
        return with_reason(write_failed + task.out,
                           space_reason(folder_of(lib_out), in_size, call_errno));
    for (const char *naming : {"cannot read input file: ", "unsupported input format: ",
                               "cannot decode image: "})
        if (lib.compare(0, strlen(naming), naming) == 0)
            return lib;
    return lib + ": " + task.in;
}

}  // namespace

cli_result file_run(const cli_options &opt, const cli_task &task)
{
    std::string message;
    tool_input in;
    if (!open_input(opt, task, &in, &message))
        return failure(message);
    const int in_format = detect_format(in.rec.bytes, in.rec.held);
    if (in_format == FORMAT_UNKNOWN)
        return failure("unsupported input format: " + task.in);
    const bool to_stdout = task.out == "-";
    const int fallback = opt.command == CMD_AUTO_ORIENT ? FORMAT_JPEG : in_format;
    const int out_format = to_stdout ? fallback : format_from_path(task.out.c_str(), fallback);
    const bool jpeg_io = in_format == FORMAT_JPEG && out_format == FORMAT_JPEG;
    struct stat out_st;
    const bool in_place = task.in != "-" && !to_stdout && stat(task.out.c_str(), &out_st) == 0 &&
                          out_st.st_dev == in.st.st_dev && out_st.st_ino == in.st.st_ino;

    // The bytes the tool looks at whole: a JPEG's, and those auto-orient
    // may copy (a PNG or BMP in place is left as it is, unread).
    if ((in_format == FORMAT_JPEG || (opt.command == CMD_AUTO_ORIENT && !in_place)) &&
        !input_hold_all(&in.rec))
        return failure(with_reason(read_failed + task.in, strerror(errno ? errno : EIO)));
    unsigned char *b = in.rec.bytes;
    const size_t n = in.rec.held;
    const uint64_t in_size = in.rec.size;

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

    // The result, where the tool has it in memory: its own work in `data`,
    // or the input's bytes themselves.
    std::string data;
    const unsigned char *result = nullptr;
    size_t result_n = 0;
    cli_what what = GOT_FAILED;
    if (path == OP_PATH_COPY) {
        what = GOT_COPIED;
        if (opt.strip && in_format == FORMAT_JPEG && jpeg_has_meta(b, n)) {
            meta_plan strip;
            strip.strip = true;
            if (jpeg_with_meta(b, n, false, b, n, strip, &data))
                result = (const unsigned char *)data.data(), result_n = data.size();
        }
        if (!result && in_place)
            return got(GOT_UNCHANGED);
        if (!result)
            result = b, result_n = n;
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
            if (!jpeg_with_meta(t, turned.size(), false, t, turned.size(),
                                new_scans_plan(opt, placement), &data))
                data.swap(turned);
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
                if (!jpeg_with_meta((const unsigned char *)turned.data(), turned.size(), true, b, n,
                                    new_scans_plan(opt, placement), &data))
                    data.swap(turned);
                what = GOT_REENCODED;
                break;
            case REENCODE_REFUSED:
                break;
            }
        }
        if (what != GOT_FAILED)
            result = (const unsigned char *)data.data(), result_n = data.size();
    }

    target t;
    if (!target_open(task, in_place, &t, &message))
        return failure(message);
    mem_file out_mem;
    bool ok = true;

    if (!result) {
        // The library's own call, on the open input, into the temporary
        // file.  A JPEG re-encoded from a JPEG then takes its source's
        // metadata (its segments before the scans, kept for that; the
        // library releases the rest as it does); a tag change stripped
        // keeps its Orientation alone.
        const bool splice = path == OP_PATH_PIXELS && jpeg_io && !opt.re_encode && !opt.strip;
        const bool tag_strip = path == OP_PATH_TAG && opt.strip;
        std::string source_meta;
        if (splice)
            source_meta.assign((const char *)b, jpeg_header_length(b, n));
        // The Orientation value that the library's tag change stores.
        int tag_value = 0;
        if (path == OP_PATH_TAG) {
            char msg[256] = "";
            const int stored = exif_parse_orientation(b, n, msg, sizeof msg);
            tag_value = exif_compose_orientation(command_op(opt), stored);
        }
        // The XMP packet is made to say it too, a digit for a digit.
        if (path == OP_PATH_TAG && !opt.strip && !opt.re_encode)
            xmp_follow_orientation(b, n, tag_value);
        b = nullptr;  // the library's from here
        const char *lib_out = t.kind == TARGET_FILE ? t.rep.tmp : task.out.c_str();
        // (A stream that is the input itself is never the library's to
        // replace in place.)
        if (t.kind == TARGET_STDOUT ||
            (t.kind == TARGET_STREAM && (splice || tag_strip || in_place))) {
            if (!mem_file_open(&out_mem, "quilm-output")) {
                target_finish(&t, false);
                return failure(with_reason(write_failed + task.out, strerror(errno)));
            }
            lib_out = out_mem.path;
        }
        errno = 0;
        if (!library_call(opt, &in.rec, lib_out)) {
            message = library_message(err_text(), lib_out, task, in_size, errno);
            target_finish(&t, false);
            return failure(message);
        }
        what = path == OP_PATH_TAG ? GOT_TAG : GOT_REENCODED;
        if (splice || tag_strip || out_mem.fd >= 0) {
            std::string written;
            if (!read_path(lib_out, &written)) {
                const int e = errno;
                target_finish(&t, false);
                return failure(with_reason(write_failed + task.out, strerror(e)));
            }
            const unsigned char *w = (const unsigned char *)written.data();
            meta_plan plan;
            bool edited = false;
            if (splice) {
                edited = jpeg_with_meta(w, written.size(), true,
                                        (const unsigned char *)source_meta.data(),
                                        source_meta.size(), new_scans_plan(opt, placement), &data);
            } else if (tag_strip) {
                plan.strip = true;
                plan.orientation = tag_value;
                edited = jpeg_with_meta(w, written.size(), false, w, written.size(), plan, &data);
            }
            if (!edited)
                data.swap(written);
            result = (const unsigned char *)data.data(), result_n = data.size();
        }
    }

    // The result in place.
    errno = 0;
    switch (t.kind) {
    case TARGET_FILE:
        if (result)
            ok = rewrite_fd(t.rep.fd, result, result_n);
        if (ok && opt.preserve) {
            struct timespec times[2] = {in.st.st_atim, in.st.st_mtim};
            ok = futimens(t.rep.fd, times) == 0;
        }
        ok = target_finish(&t, ok);
        break;
    case TARGET_STDOUT:
        ok = write_all(STDOUT_FILENO, (const char *)result, result_n);
        break;
    case TARGET_STREAM:
        if (result) {
            int fd = open(task.out.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            ok = fd >= 0 && write_all(fd, (const char *)result, result_n);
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
