// A JPEG decoded from memory again and again, by our decoder or by stb's:
// for profiling one decoder alone (perf stat, perf record).
//   quilm_jpeg_decode IN [RUNS] [stb]
// Prints the fastest run's time in ms.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "codec.h"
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
    FILE *f = fopen(argv[1], "rb");
    if (!f || fseek(f, 0, SEEK_END) != 0) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const long size = ftell(f);
    rewind(f);
    unsigned char *in = (unsigned char *)malloc(size > 0 ? (size_t)size : 1);
    if (size <= 0 || !in || fread(in, 1, (size_t)size, f) != (size_t)size) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    fclose(f);
    double best = 1e9;
    for (int i = 0; i < runs; i++) {
        const double t0 = now();
        raster r = {};
        const char *reason = nullptr;
        const int ok = stb ? (r.pixels = stb_decode_memory(in, (size_t)size, &r.width, &r.height, &reason)) != nullptr
                           : jpeg_decode(in, (size_t)size, &r);
        const double t = now() - t0;
        free(r.pixels);
        if (!ok) {
            fprintf(stderr, "%s: not decoded\n", argv[1]);
            return 1;
        }
        best = t < best ? t : best;
    }
    printf("%.1f ms\n", best * 1e3);
    free(in);
    return 0;
}
