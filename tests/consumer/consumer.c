/*
 * A program outside the tree, built against an installed quilm: mirrors
 * a two-pixel BMP written here byte by byte and checks the result.
 */
#include <stdio.h>
#include <string.h>

#include <quilm.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: consumer DIR\n");
        return 2;
    }
    char in[4096], out[4096];
    snprintf(in, sizeof in, "%s/in.bmp", argv[1]);
    snprintf(out, sizeof out, "%s/out.bmp", argv[1]);

    /* 2 x 1, 24 bits: a red pixel, then a blue one (stored B, G, R). */
    const unsigned char bmp[] = {
        'B', 'M', 62, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,
        40, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0,
        8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 255, 255, 0, 0, 0, 0,
    };
    FILE *f = fopen(in, "wb");
    if (!f || fwrite(bmp, 1, sizeof bmp, f) != sizeof bmp || fclose(f) != 0) {
        perror(in);
        return 1;
    }
    if (quilm_init() != 1 || !quilm_flip_h(in, out)) {
        fprintf(stderr, "quilm_flip_h: %s\n", quilm_last_error());
        return 1;
    }
    /* The 32-bit result, bottom-up B, G, R, A: now blue first, then red. */
    unsigned char result[256];
    f = fopen(out, "rb");
    size_t n = f ? fread(result, 1, sizeof result, f) : 0;
    if (f)
        fclose(f);
    unsigned offset = n > 14 ? result[10] : 0;
    const unsigned char expected[8] = {255, 0, 0, 255, 0, 0, 255, 255};
    if (n < offset + 8 || memcmp(result + offset, expected, 8) != 0) {
        fprintf(stderr, "unexpected pixels in %s\n", out);
        return 1;
    }
    quilm_cleanup();
    printf("consumer: ok\n");
    return 0;
}
