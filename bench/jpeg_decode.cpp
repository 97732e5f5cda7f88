// A JPEG decoded from memory again and again, by our decoder or by stb's:
// for profiling one decoder alone (perf stat, perf record).
//   quilm_jpeg_decode IN [RUNS] [stb]
// Prints the fastest run's time in ms.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "codec.h"
#include "fixtures.h"
#include "jpeg_decoder.h"

using namespace quilm;

static double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + t.tv_nsec * 1e-9;
}

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: quilm_jpeg_decode IN [RUNS] [stb]\n");
        return 2;
    }
    const int runs = argc >= 3 ? atoi(argv[2]) : 10;
    const int stb = argc == 4;
    const fx::bytes file = fx::read_file(argv[1]);
    if (file.empty()) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const unsigned char *in = file.data();
    const size_t size = file.size();
    double best = 1e9;
    for (int i = 0; i < runs; i++) {
        const double t0 = now();
        raster r = {};
        const char *reason = nullptr;
        const int ok = stb ? (r.pixels = stb_decode_memory(in, size, &r.width, &r.height, &reason)) != nullptr
                           : jpeg_decode(in, size, &r);
        const double t = now() - t0;
        free(r.pixels);
        if (!ok) {
            fprintf(stderr, "%s: not decoded\n", argv[1]);
            return 1;
        }
        best = t < best ? t : best;
    }
    printf("%.1f ms\n", best * 1e3);
    return 0;
}
