// Speed and memory of the operations on camera-sized pictures.
//
//   quilm_bench [LIBRARY.so ...]
//
// Each library (by default the built one and the same sources built
// without zero-initialised locals) is loaded in a child process of its own
// per case, so that the peak resident memory printed is that case's.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

struct api {
    int (*fixed)(const char *, const char *, int);
    int (*flip_v)(const char *, const char *);
    int (*auto_orient)(const char *, const char *);
    int (*angle)(const char *, const char *, float, int, int, int);
    const char *(*last_error)(void);
};

struct bench_case {
    const char *name;
    int (*run)(const api &, const std::string &dir);
};

const bench_case cases[] = {
    {"lossless rotate 90, 12 MP JPEG",
     [](const api &q, const std::string &d) { return q.fixed((d + "/photo.jpg").c_str(), (d + "/o.jpg").c_str(), 90); }},
    {"auto-orient 6, 12 MP JPEG to JPEG",
     [](const api &q, const std::string &d) { return q.auto_orient((d + "/photo.jpg").c_str(), (d + "/o.jpg").c_str()); }},
    {"auto-orient 6, 12 MP JPEG to BMP",
     [](const api &q, const std::string &d) { return q.auto_orient((d + "/photo.jpg").c_str(), (d + "/o.bmp").c_str()); }},
    {"rotate 90, 12 MP BMP to BMP",
     [](const api &q, const std::string &d) { return q.fixed((d + "/big.bmp").c_str(), (d + "/o.bmp").c_str(), 90); }},
    {"flip-v, 12 MP BMP to BMP",
     [](const api &q, const std::string &d) { return q.flip_v((d + "/big.bmp").c_str(), (d + "/o.bmp").c_str()); }},
    {"angle 10, 12 MP BMP to BMP",
     [](const api &q, const std::string &d) { return q.angle((d + "/big.bmp").c_str(), (d + "/o.bmp").c_str(), 10.0f, 0, 0, 0); }},
    {"rotate 90, 2 MP PNG to PNG",
     [](const api &q, const std::string &d) { return q.fixed((d + "/drawing.png").c_str(), (d + "/o.png").c_str(), 90); }},
};

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

template <typename F>
void bind(void *lib, const char *name, F &fn)
{
    fn = reinterpret_cast<F>(dlsym(lib, name));
    if (!fn) {
        fprintf(stderr, "%s: %s\n", name, dlerror());
        _exit(3);
    }
}

// In a child: the median time of `rounds` calls, written to `fd`.
void measure(const char *library, const bench_case &c, const std::string &dir, int rounds, int fd)
{
    void *lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "%s\n", dlerror());
        _exit(3);
    }
    api q;
    bind(lib, "quilm_fixed", q.fixed);
    bind(lib, "quilm_flip_v", q.flip_v);
    bind(lib, "quilm_auto_orient", q.auto_orient);
    bind(lib, "quilm_angle", q.angle);
    bind(lib, "quilm_last_error", q.last_error);
    std::vector<double> times;
    for (int r = 0; r < rounds; r++) {
        double t = now();
        if (!c.run(q, dir)) {
            fprintf(stderr, "%s: %s\n", c.name, q.last_error());
            _exit(4);
        }
        times.push_back(now() - t);
    }
    std::sort(times.begin(), times.end());
    double median = times[times.size() / 2];
    if (write(fd, &median, sizeof median) != (ssize_t)sizeof median)
        _exit(5);
    _exit(0);
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> libraries;
    for (int i = 1; i < argc; i++)
        libraries.push_back(argv[i]);
    if (libraries.empty())
        libraries = {QUILM_BENCH_LIBRARY, QUILM_BENCH_NOINIT_LIBRARY};
    const int rounds = getenv("QUILM_BENCH_ROUNDS") ? atoi(getenv("QUILM_BENCH_ROUNDS")) : 5;

    fx::temp_dir dir;
    {
        // A 4000 x 3000 photo stored sideways, with fine detail like a real
        // one; released before measuring, so that no child inherits it.
        fx::image photo = fx::smooth(4000, 3000);
        for (size_t i = 0; i < photo.px.size(); i++)
            if (i % 4 != 3)
                photo.px[i] = (unsigned char)(photo.px[i] + ((i * 2654435761u) >> 28));
        fx::write_file(dir / "photo.jpg", fx::jpeg_with_orientation(photo, 6));
        fx::write_bmp(dir / "big.bmp", photo);
        fx::write_png(dir / "drawing.png", fx::pattern(1600, 1200));
    }

    printf("%-36s %-28s %10s %10s\n", "case", "library", "ms/call", "peak MB");
    for (const bench_case &c : cases)
        for (const std::string &library : libraries) {
            int fds[2];
            if (pipe(fds) != 0)
                return 1;
            pid_t pid = fork();
            if (pid == 0) {
                close(fds[0]);
                measure(library.c_str(), c, dir.path, rounds, fds[1]);
            }
            close(fds[1]);
            double median = -1;
            if (read(fds[0], &median, sizeof median) != (ssize_t)sizeof median)
                median = -1;
            close(fds[0]);
            int status = 0;
            struct rusage ru;
            wait4(pid, &status, 0, &ru);
            std::string shown = library.substr(library.find_last_of('/') + 1);
            printf("%-36s %-28s %10.1f %10.1f\n", c.name, shown.c_str(), median * 1e3,
                   (double)ru.ru_maxrss / 1024.0);
        }
    return 0;
}
