// Speed and memory of quilm on photo-like pictures of 1 to 96 megapixels.
//
//   quilm_bench [--sizes 1,6,24,96] [--library LIB.so] [--dir DIR]
//               [--part calls|kernels] [--tsv]
//
// For each size it makes a JPEG stored sideways (EXIF Orientation 6), the
// same JPEG with Orientation 1, a PNG and a BMP, then times
//   - every operation as a whole call, file to file, through the shared
//     library loaded with dlopen (LIB.so, by default the one built here);
//   - the pixel kernels alone, on the decoded raster, in megapixels per
//     second (the any-angle one per pixel of its canvas);
//   - the codec calls alone, from and to memory, each of our encoders and
//     decoders beside the stb one it stands in for, and the BMP fast path
//     from the file;
// so that each whole call reads as codec time plus the library's own.
// Every case runs in a child process of its own, after one warm-up call,
// and its figures are the median and the range of several calls, with the
// child's peak resident memory.  The kernels and the codecs are reached
// through the objects the library is made of.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "angle.h"
#include "bmp_reader.h"
#include "decode.h"
#include "bmp_writer.h"
#include "codec.h"
#include "fixtures.h"
#include "formats.h"
#include "jpeg_reencode.h"
#include "jpeg_turn.h"
#include "jpeg_decoder.h"
#include "jpeg_writer.h"
#include "png_decoder.h"
#include "png_writer.h"
#include "transform.h"

using namespace quilm;

namespace {

struct sizes_row {
    int mp, w, h;
};
const sizes_row all_sizes[] = {{1, 1224, 816}, {6, 3000, 2000}, {24, 6000, 4000}, {96, 12000, 8000}};

const double angle_degrees = 30.0;

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

struct timing {
    double median, low, high;
    int runs;
};

// One warm-up call, then at least 3 calls and as many more as fit in half
// a second (at most 25).  `fn` returns 0 on failure.
timing measure(const std::function<int()> &fn)
{
    if (!fn())
        return {-1, -1, -1, 0};
    std::vector<double> t;
    double spent = 0;
    while (t.size() < 3 || (spent < 0.5 && t.size() < 25)) {
        double t0 = now();
        if (!fn())
            return {-1, -1, -1, 0};
        t.push_back(now() - t0);
        spent += t.back();
    }
    std::sort(t.begin(), t.end());
    return {t[t.size() / 2], t.front(), t.back(), (int)t.size()};
}

// A picture with what makes photographs hard for codecs: smooth
// gradients, hard edges between areas, and fine noise everywhere.
raster photo(int w, int h)
{
    raster r = {w, h, (unsigned char *)malloc((size_t)w * h * 4)};
    uint32_t seed = 12345;
    for (int y = 0; y < h; y++) {
        unsigned char *p = r.pixels + (size_t)y * w * 4;
        for (int x = 0; x < w; x++, p += 4) {
            seed = seed * 1664525u + 1013904223u;
            int noise = (int)(seed >> 28) - 8;
            int area = ((x / 211) * 7 + (y / 157) * 13) % 5;  // blocks with edges
            int dx = x - w / 3, dy = y - h / 2;
            bool disc = (int64_t)dx * dx + (int64_t)dy * dy < (int64_t)h * h / 9;
            int base[3] = {x * 255 / w, y * 255 / h, ((x + y) * 255) / (w + h)};
            for (int k = 0; k < 3; k++) {
                int v = base[k] + area * 24 * (k + 1) % 97 + (disc ? 60 * (k - 1) : 0) + noise;
                p[k] = (unsigned char)(v < 0 ? 0 : v > 255 ? 255 : v);
            }
            p[3] = 255;
        }
    }
    return r;
}

void to_vector(void *context, const void *data, size_t size)
{
    auto *v = (std::vector<unsigned char> *)context;
    v->insert(v->end(), (const unsigned char *)data, (const unsigned char *)data + size);
}

void to_nowhere(void *context, const void *, size_t size)
{
    *(size_t *)context += size;
}

// As a file can: over bytes written before.
void patch_nowhere(void *, size_t, const void *, size_t) {}

// The codecs alone: decoding from memory, encoding to nowhere.
unsigned char *decode_memory(const std::vector<unsigned char> &file, raster *r)
{
    const char *reason = nullptr;
    r->pixels = stb_decode_memory(file.data(), file.size(), &r->width, &r->height, &reason);
    return r->pixels;
}

// The BMP fast path on the file, as a call decodes it; null where the
// fast path leaves the file to the codec.
unsigned char *decode_bmp_file(const std::string &path, raster *r)
{
    input_file in;
    const int ok = input_open(&in, path.c_str(), input_head) && bmp_read(&in, r);
    input_close(&in);
    return ok ? r->pixels : nullptr;
}

// Our PNG decoder on the file's bytes; null where it leaves the file to
// the codec.
unsigned char *decode_png_memory(const std::vector<unsigned char> &file, raster *r)
{
    const input_file in = input_memory(file.data(), file.size());
    return png_decode(&in, r) ? r->pixels : nullptr;
}

void write_all(const std::string &path, const std::vector<unsigned char> &b)
{
    FILE *fp = fopen(path.c_str(), "wb");
    if (!fp || fwrite(b.data(), 1, b.size(), fp) != b.size() || fclose(fp) != 0) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        exit(1);
    }
}

// The four input files of one size in `dir`.
void make_inputs(const std::string &dir, const sizes_row &s)
{
    raster r = photo(s.w, s.h);
    std::vector<unsigned char> jpg, png, bmp;
    const byte_sink to_jpg = {to_vector, &jpg}, to_png = {to_vector, &png}, to_bmp = {to_vector, &bmp};
    stb_write_jpg(&to_jpg, s.w, s.h, r.pixels);
    stb_write_png(&to_png, s.w, s.h, r.pixels);
    stb_write_bmp(&to_bmp, s.w, s.h, r.pixels);
    free(r.pixels);
    // The EXIF segment goes right after the start-of-image marker.
    fx::bytes exif = fx::app1_exif(fx::tiff_block(false, {fx::orientation_entry(false, 6)}));
    jpg.insert(jpg.begin() + 2, exif.begin(), exif.end());
    write_all(dir + "/in6.jpg", jpg);
    size_t at = fx::orientation_value_offset(jpg);
    jpg[at] = 1;
    write_all(dir + "/in1.jpg", jpg);
    write_all(dir + "/in.png", png);
    write_all(dir + "/in.bmp", bmp);
}

struct api {
    int (*fixed)(const char *, const char *, int);
    int (*flip_h)(const char *, const char *);
    int (*flip_v)(const char *, const char *);
    int (*auto_orient)(const char *, const char *);
    int (*angle)(const char *, const char *, float, int, int, int);
    const char *(*last_error)(void);
};

template <typename F>
void bind(void *lib, const char *name, F &fn)
{
    fn = reinterpret_cast<F>(dlsym(lib, name));
    if (!fn) {
        fprintf(stderr, "%s: %s\n", name, dlerror());
        _exit(3);
    }
}

struct whole_case {
    const char *name;
    const char *in, *out;
    int (*run)(const api &, const char *, const char *);
    // The call's output pixels from the decoded input, for timing its
    // encoder; null for the calls that only copy bytes.
    int (*output)(const raster *, raster *);
};

int upright6(const raster *src, raster *out) { return pix_place(src, PIX_TURN_270, out); }
int turned90(const raster *src, raster *out) { return pix_place(src, PIX_TURN_90, out); }
int mirrored_h(const raster *src, raster *out) { return pix_place(src, PIX_FLIP_H, out); }
int mirrored_v(const raster *src, raster *out) { return pix_place(src, PIX_FLIP_V, out); }
int canvas30(const raster *src, raster *out)
{
    const unsigned char background[4] = {0, 0, 0, 255};
    return angle_canvas(src, (float)angle_degrees, background, out);
}

const whole_case whole_cases[] = {
    {"lossless turn 90, JPEG", "in6.jpg", "o.jpg",
     [](const api &q, const char *i, const char *o) { return q.fixed(i, o, 90); }, nullptr},
    {"auto-orient copy, JPEG", "in1.jpg", "o.jpg",
     [](const api &q, const char *i, const char *o) { return q.auto_orient(i, o); }, nullptr},
    {"auto-orient 6, JPEG to JPEG", "in6.jpg", "o.jpg",
     [](const api &q, const char *i, const char *o) { return q.auto_orient(i, o); }, upright6},
    {"turn 90, PNG to PNG", "in.png", "o.png",
     [](const api &q, const char *i, const char *o) { return q.fixed(i, o, 90); }, turned90},
    {"turn 90, BMP to BMP", "in.bmp", "o.bmp",
     [](const api &q, const char *i, const char *o) { return q.fixed(i, o, 90); }, turned90},
    {"turn 90, BMP to JPEG", "in.bmp", "o.jpg",
     [](const api &q, const char *i, const char *o) { return q.fixed(i, o, 90); }, turned90},
    {"flip-h, BMP to BMP", "in.bmp", "o.bmp",
     [](const api &q, const char *i, const char *o) { return q.flip_h(i, o); }, mirrored_h},
    {"flip-v, PNG to PNG", "in.png", "o.png",
     [](const api &q, const char *i, const char *o) { return q.flip_v(i, o); }, mirrored_v},
    {"angle 30, BMP to BMP", "in.bmp", "o.bmp",
     [](const api &q, const char *i, const char *o) { return q.angle(i, o, 30.0f, 0, 0, 0); }, canvas30},
    {"angle 30, JPEG to JPEG", "in6.jpg", "o.jpg",
     [](const api &q, const char *i, const char *o) { return q.angle(i, o, 30.0f, 0, 0, 0); }, canvas30},
};

// A result line: to the parent through `fd`.
struct result {
    char group[16];
    char name[64];
    timing t;
    double megapixels;  // per call, for MP/s; 0 when not meaningful
    double peak_mb;     // of the case, or 0 for the whole child's
    double codecs_ms;   // a whole call's decode and encode, or 0
    double own_ms;      // the rest of it
};

void send(int fd, const char *group, const std::string &name, timing t, double mp,
          double peak_mb = 0, double codecs_ms = 0, double own_ms = 0)
{
    result r = {};
    snprintf(r.group, sizeof r.group, "%s", group);
    snprintf(r.name, sizeof r.name, "%s", name.c_str());
    r.t = t;
    r.megapixels = mp;
    r.peak_mb = peak_mb;
    r.codecs_ms = codecs_ms;
    r.own_ms = own_ms;
    if (write(fd, &r, sizeof r) != (ssize_t)sizeof r)
        _exit(5);
}

std::vector<unsigned char> slurp(const std::string &path)
{
    std::vector<unsigned char> b;
    FILE *fp = fopen(path.c_str(), "rb");
    if (!fp)
        return b;
    fseek(fp, 0, SEEK_END);
    b.resize((size_t)ftell(fp));
    rewind(fp);
    if (fread(b.data(), 1, b.size(), fp) != b.size())
        b.clear();
    fclose(fp);
    return b;
}

// stb_image_write's encoder for the format, to nowhere.
int stb_encode_to_nowhere(const raster &r, int format)
{
    size_t n = 0;
    const byte_sink out = {to_nowhere, &n};
    switch (format) {
    case FORMAT_JPEG:
        return stb_write_jpg(&out, r.width, r.height, r.pixels);
    case FORMAT_PNG:
        return stb_write_png(&out, r.width, r.height, r.pixels);
    default:
        return stb_write_bmp(&out, r.width, r.height, r.pixels);
    }
}

// The library's own encoder for the format, to nowhere, which patches as
// the file sink does.
int encode_to_nowhere(const raster &r, int format)
{
    size_t n = 0;
    const byte_sink out = {to_nowhere, &n, patch_nowhere};
    placed_rows rows;
    if (!placed_rows_open(&rows, &r, PIX_AS_IS))
        return 0;
    int ok;
    switch (format) {
    case FORMAT_JPEG:
        ok = jpeg_write(&rows.rows, &out);
        break;
    case FORMAT_PNG:
        ok = png_write(&rows.rows, &out);
        break;
    default:
        ok = bmp_write(&rows.rows, &out);
        break;
    }
    placed_rows_close(&rows);
    return ok;
}

// The JPEG encoder with a source's settings, to nowhere.
int encode_settings_to_nowhere(const raster &r, const jpeg_settings &s)
{
    size_t n = 0;
    const byte_sink out = {to_nowhere, &n};
    placed_rows rows;
    if (!placed_rows_open(&rows, &r, PIX_AS_IS))
        return 0;
    const int ok = jpeg_write_settings(&rows.rows, &out, &s);
    placed_rows_close(&rows);
    return ok;
}

double peak_mb_so_far()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_maxrss / 1024.0;
}

// The call timed alone; then, for a call that decodes, the call, its
// decoder (the BMP fast path from the file, our JPEG and PNG decoders,
// else the codec from memory) and its encoder (of the same output pixels,
// to nowhere) timed in turn, round after round, so that the codecs' share
// and the library's own time come from neighbouring runs.
void run_whole(const char *library, const std::string &dir, const whole_case &c, int fd)
{
    void *lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "%s\n", dlerror());
        _exit(3);
    }
    api q;
    bind(lib, "quilm_fixed", q.fixed);
    bind(lib, "quilm_flip_h", q.flip_h);
    bind(lib, "quilm_flip_v", q.flip_v);
    bind(lib, "quilm_auto_orient", q.auto_orient);
    bind(lib, "quilm_angle", q.angle);
    bind(lib, "quilm_last_error", q.last_error);
    std::string in = dir + "/" + c.in, out = dir + "/" + c.out;
    auto call = [&] {
        int ok = c.run(q, in.c_str(), out.c_str());
        if (!ok)
            fprintf(stderr, "%s: %s\n", c.name, q.last_error());
        return ok;
    };
    const timing t = measure(call);
    const double peak = peak_mb_so_far();
    if (!c.output) {
        send(fd, "call", c.name, t, 0, peak);
        return;
    }
    std::vector<unsigned char> file = slurp(in);
    raster src = {}, result_px = {};
    if (!decode_memory(file, &src) || !c.output(&src, &result_px))
        _exit(6);
    const int format = format_from_path(out.c_str(), FORMAT_JPEG);
    std::vector<double> codecs, own;
    for (int r = 0; r < t.runs && r < 7; r++) {
        double t0 = now();
        call();
        double t1 = now();
        raster again = {};
        unsigned char *p = decode_bmp_file(in, &again);
        if (!p && jpeg_decode(file.data(), file.size(), &again))
            p = again.pixels;  // our JPEG decoder, as the call decodes
        if (!p)
            p = decode_png_memory(file, &again);
        free(p ? p : decode_memory(file, &again));
        encode_to_nowhere(result_px, format);
        double t2 = now();
        codecs.push_back(t2 - t1);
        own.push_back((t1 - t0) - (t2 - t1));
    }
    std::sort(codecs.begin(), codecs.end());
    std::sort(own.begin(), own.end());
    send(fd, "call", c.name, t, 0, peak, codecs[codecs.size() / 2] * 1e3, own[own.size() / 2] * 1e3);
    free(result_px.pixels);
    free(src.pixels);
}

// A user-space copy of the file: one read, one write (what `dd bs=128M`
// does), the floor of any call that writes the input's bytes.
void run_copy(const std::string &dir, int fd)
{
    std::string in = dir + "/in6.jpg", out = dir + "/copy.jpg";
    timing t = measure([&] {
        int src = open(in.c_str(), O_RDONLY);
        struct stat st;
        if (src < 0 || fstat(src, &st) != 0)
            return 0;
        unsigned char *b = (unsigned char *)malloc((size_t)st.st_size);
        ssize_t n = read(src, b, (size_t)st.st_size);
        close(src);
        int dst = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int ok = dst >= 0 && n == st.st_size && write(dst, b, (size_t)n) == n;
        if (dst >= 0)
            close(dst);
        free(b);
        return ok;
    });
    send(fd, "call", "copy the JPEG (read + write)", t, 0);
}

void run_kernels(const std::string &dir, int fd)
{
    std::vector<unsigned char> png = slurp(dir + "/in.png");
    raster src = {};
    if (!decode_memory(png, &src))
        _exit(6);
    const double mp = (double)src.width * src.height / 1e6;
    const size_t bytes = (size_t)src.width * src.height * 4;
    {
        unsigned char *copy = (unsigned char *)malloc(bytes);
        memset(copy, 0, bytes);
        send(fd, "kernel", "memcpy of the raster",
             measure([&] { memcpy(copy, src.pixels, bytes); return 1; }), mp);
        free(copy);
    }
    const struct {
        const char *name;
        pix_placement placement;
    } steps[] = {
        {"turn 90", PIX_TURN_90},          {"turn 180", PIX_TURN_180},
        {"turn 270", PIX_TURN_270},        {"mirror left-right", PIX_FLIP_H},
        {"mirror top-bottom", PIX_FLIP_V}, {"transpose", PIX_TRANSPOSE},
        {"transverse", PIX_TRANSVERSE},
    };
    for (const auto &k : steps)
        send(fd, "kernel", k.name, measure([&] {
                 raster out = {};
                 int ok = pix_place(&src, k.placement, &out);
                 free(out.pixels);
                 return ok;
             }), mp);
    const angle_frame frame = angle_geometry(src.width, src.height, (float)angle_degrees);
    send(fd, "kernel", "angle 30 (per canvas pixel)", measure([&] {
             raster out = {};
             int ok = canvas30(&src, &out);
             free(out.pixels);
             return ok;
         }), (double)frame.width * frame.height / 1e6);

    // The codecs alone: decoding from memory, encoding to nowhere.
    for (const char *name : {"in6.jpg", "in.png", "in.bmp"}) {
        std::vector<unsigned char> file = slurp(dir + "/" + name);
        send(fd, "codec", std::string("decode ") + name, measure([&] {
                 raster r = {};
                 unsigned char *p = decode_memory(file, &r);
                 free(p);
                 return p != nullptr;
             }), mp);
    }
    {
        std::vector<unsigned char> file = slurp(dir + "/in6.jpg");
        send(fd, "codec", "DCT turn 90, JPEG", measure([&] {
                 unsigned char *out = nullptr;
                 size_t n = 0;
                 const int ok = jpeg_turn(file.data(), file.size(), PIX_TURN_90, &out, &n);
                 free(out);
                 return ok;
             }), mp);
    }
    std::vector<unsigned char> png_file = slurp(dir + "/in.png");
    send(fd, "codec", "decode in.png (ours)", measure([&] {
             raster r = {};
             unsigned char *p = decode_png_memory(png_file, &r);
             free(p);
             return p != nullptr;
         }), mp);
    // Our own decoders on the same bytes.
    {
        std::vector<unsigned char> file = slurp(dir + "/in6.jpg");
        send(fd, "codec", "decode in6.jpg (ours)", measure([&] {
                 raster r = {};
                 const int ok = jpeg_decode(file.data(), file.size(), &r);
                 free(r.pixels);
                 return ok;
             }), mp);
    }
    send(fd, "codec", "decode in.bmp, fast path", measure([&] {
             raster r = {};
             unsigned char *p = decode_bmp_file(dir + "/in.bmp", &r);
             free(p);
             return p != nullptr;
         }), mp);
    const struct {
        const char *name;
        int format;
    } encodings[] = {{"jpeg", FORMAT_JPEG}, {"png", FORMAT_PNG}, {"bmp", FORMAT_BMP}};
    // Each of our encoders beside stb's, the same bytes from both.
    for (auto &e : encodings) {
        const timing stb = measure([&] { return stb_encode_to_nowhere(src, e.format); });
        const timing ours = measure([&] { return encode_to_nowhere(src, e.format); });
        send(fd, "codec", std::string("encode ") + e.name + " (stb)", stb, mp);
        send(fd, "codec", std::string("encode ") + e.name, ours, mp);
    }
    // The same raster with the settings of the source JPEG (stb's quality
    // 92 tables), as they are and with its chroma at 4:2:0.
    {
        std::vector<unsigned char> file = slurp(dir + "/in6.jpg");
        jpeg_settings s;
        if (jpeg_settings_of(file.data(), file.size(), &s)) {
            send(fd, "codec", "re-encode jpeg, 4:4:4",
                 measure([&] { return encode_settings_to_nowhere(src, s); }), mp);
            s.h = s.v = 2;
            send(fd, "codec", "re-encode jpeg, 4:2:0",
                 measure([&] { return encode_settings_to_nowhere(src, s); }), mp);
        }
    }
    free(src.pixels);
}

// Runs `job` in a child and collects its results with the child's peak
// resident memory.
std::vector<result> in_child(const std::function<void(int)> &job)
{
    std::vector<result> out;
    int fds[2];
    if (pipe(fds) != 0)
        return out;
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        job(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    result r;
    while (read(fds[0], &r, sizeof r) == (ssize_t)sizeof r)
        out.push_back(r);
    close(fds[0]);
    int status = 0;
    struct rusage ru;
    wait4(pid, &status, 0, &ru);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fprintf(stderr, "a case failed (status %d)\n", status);
    for (result &x : out)
        if (x.peak_mb == 0)
            x.peak_mb = (double)ru.ru_maxrss / 1024.0;
    return out;
}

double find(const std::vector<result> &all, const char *group, const std::string &name)
{
    for (const result &r : all)
        if (std::string(r.group) == group && r.name == name)
            return r.t.median;
    return -1;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string library = QUILM_BENCH_LIBRARY, dir_arg;
    std::vector<int> wanted = {1, 6, 24, 96};
    bool tsv = false;
    std::string part = "all";
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--sizes" && i + 1 < argc) {
            wanted.clear();
            for (char *p = argv[++i]; *p;) {
                wanted.push_back((int)strtol(p, &p, 10));
                if (*p == ',')
                    p++;
                else if (*p)
                    break;
            }
        } else if (a == "--library" && i + 1 < argc) {
            library = argv[++i];
        } else if (a == "--dir" && i + 1 < argc) {
            dir_arg = argv[++i];
        } else if (a == "--part" && i + 1 < argc) {
            part = argv[++i];
        } else if (a == "--tsv") {
            tsv = true;
        } else {
            fprintf(stderr, "usage: %s [--sizes 1,6,24,96] [--library LIB.so] [--dir DIR] [--part calls|kernels] [--tsv]\n",
                    argv[0]);
            return 2;
        }
    }
    fx::temp_dir scratch;
    const std::string dir = dir_arg.empty() ? scratch.path : dir_arg;

    for (const sizes_row &s : all_sizes) {
        if (std::find(wanted.begin(), wanted.end(), s.mp) == wanted.end())
            continue;
        // Made in a child, so that this process stays small for the next.
        in_child([&](int) { make_inputs(dir, s); });
        std::vector<result> all;
        if (part != "kernels") {
            all = in_child([&](int fd) { run_copy(dir, fd); });
        }
        for (const whole_case &c : whole_cases) {
            if (part == "kernels")
                break;
            std::vector<result> r = in_child([&](int fd) { run_whole(library.c_str(), dir, c, fd); });
            all.insert(all.end(), r.begin(), r.end());
        }
        if (part != "calls") {
            std::vector<result> k = in_child([&](int fd) { run_kernels(dir, fd); });
            all.insert(all.end(), k.begin(), k.end());
        }

        const double raster_mb = (double)s.w * s.h * 4 / 1048576.0;
        if (tsv) {
            for (const result &r : all)
                printf("%d\t%s\t%s\t%.3f\t%.3f\t%.3f\t%.1f\n", s.mp, r.group, r.name,
                       r.t.median * 1e3, r.t.low * 1e3, r.t.high * 1e3, r.peak_mb);
            continue;
        }
        printf("\n%d MP: %d x %d (a raster is %.0f MB)\n", s.mp, s.w, s.h, raster_mb);
        printf("  %-34s %9s %17s %8s %8s %9s\n", "case", "ms", "range", "MP/s", "ns/px",
               "peak MB");
        const double copy_ms = find(all, "call", "copy the JPEG (read + write)");
        for (const result &r : all) {
            double ms = r.t.median * 1e3;
            char range[40], rate[16] = "", per[16] = "";
            snprintf(range, sizeof range, "%.1f-%.1f", r.t.low * 1e3, r.t.high * 1e3);
            double mp = r.megapixels > 0 ? r.megapixels : (double)s.w * s.h / 1e6;
            if (std::string(r.group) != "call" || r.name[0] != 'c' /* not the copy */) {
                snprintf(rate, sizeof rate, "%.0f", mp / r.t.median);
                snprintf(per, sizeof per, "%.2f", r.t.median * 1e9 / (mp * 1e6));
            }
            printf("  %-6s %-27s %9.1f %17s %8s %8s %9.0f\n", r.group, r.name, ms, range, rate,
                   per, r.peak_mb);
        }
        // Each whole call against its codecs (or, without any, the copy).
        printf("  whole calls: own time = call - decode - encode, from neighbouring runs\n");
        for (const result &r : all) {
            if (std::string(r.group) != "call" || r.name == std::string("copy the JPEG (read + write)"))
                continue;
            if (r.codecs_ms == 0)
                printf("    %-32s %.2f x the copy\n", r.name, r.t.median / copy_ms);
            else
                printf("    %-32s codecs %.1f ms, own %.1f ms (%.1f%%)\n", r.name, r.codecs_ms,
                       r.own_ms, 100.0 * r.own_ms / (r.codecs_ms + r.own_ms));
        }
        if (part != "calls") {
            printf("  decoders: stb's time over ours, on the same file\n");
            const double stb_png = find(all, "codec", "decode in.png");
            const double our_png = find(all, "codec", "decode in.png (ours)");
            if (stb_png > 0 && our_png > 0)
                printf("    %-32s %.1f x faster\n", "png", stb_png / our_png);
            const double stb_jpeg = find(all, "codec", "decode in6.jpg");
            const double our_jpeg = find(all, "codec", "decode in6.jpg (ours)");
            if (stb_jpeg > 0 && our_jpeg > 0)
                printf("    %-32s %.1f x faster\n", "jpeg", stb_jpeg / our_jpeg);
            printf("  encoders: stb's time over ours, on the same raster\n");
            for (const char *e : {"jpeg", "png", "bmp"}) {
                const double stb = find(all, "codec", std::string("encode ") + e + " (stb)");
                const double ours = find(all, "codec", std::string("encode ") + e);
                if (stb > 0 && ours > 0)
                    printf("    %-32s %.1f x faster\n", e, stb / ours);
            }
        }
    }
    return 0;
}
