// A JPEG turned in the DCT domain, file to file, as one process: for
// timing the whole run beside jpegtran's (hyperfine, paired).
//   quilm_dct_turn IN OUT [PLACEMENT]
// PLACEMENT is 0 to 7 as pix_placement counts them, 1 (a quarter turn
// counter-clockwise, jpegtran -rotate 270) by default.
#include <stdio.h>
#include <stdlib.h>

#include "fixtures.h"
#include "jpeg_turn.h"

using namespace quilm;

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: quilm_dct_turn IN OUT [PLACEMENT]\n");
        return 2;
    }
    const int placement = argc == 4 ? atoi(argv[3]) : PIX_TURN_90;
    const fx::bytes file = fx::read_file(argv[1]);
    if (file.empty()) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const unsigned char *in = file.data();
    const size_t size = file.size();
    unsigned char *out = nullptr;
    size_t n = 0;
    if (placement < 0 || placement > 7 ||
        !jpeg_turn(in, size, (pix_placement)placement, &out, &n)) {
        fprintf(stderr, "no exact DCT-domain turn of %s\n", argv[1]);
        return 1;
    }
    FILE *o = fopen(argv[2], "wb");
    if (!o || fwrite(out, 1, n, o) != n || fclose(o) != 0) {
        fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    free(out);
    return 0;
}
