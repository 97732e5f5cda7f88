// A JPEG picture as its scans hold it: the quantised DCT coefficients of
// every block of every component, read without going to pixels.  What a
// turn or a mirror in the DCT domain works on, and what writes a JPEG
// back from them.
#ifndef QUILM_JPEG_COEFS_H
#define QUILM_JPEG_COEFS_H

#include <stddef.h>
#include <stdint.h>

namespace quilm {

// One component's blocks.  A picture of one component has blocks_w =
// ceil(width / 8) and blocks_h = ceil(height / 8), whatever its sampling
// factors say (it is coded a block at a time, so its h, v, h_max and v_max
// read 1 and its MCUs are its blocks); with several components each has
// h * mcus_w blocks across and v * mcus_h down, whole MCUs, the blocks of
// the MCUs' padding included (zero where no scan codes them: a
// progressive picture codes only their DC, in its interleaved DC scans).
struct jpeg_coef_plane {
    int id;                  // the component's identifier in the frame header
    int h, v;                // its sampling factors, 1..4 (1 for one component alone)
    int tq;                  // its quantisation table, 0..3
    int blocks_w, blocks_h;
    int16_t *blocks;         // blocks_w * blocks_h blocks, rows of blocks top to bottom;
                             // each block's 64 coefficients in natural order (row by
                             // row), not zigzag, and not dequantised
};

struct jpeg_coefs {
    int width, height;       // of the picture, from the frame header
    int ncomp;               // 1 or 3
    int h_max, v_max;        // largest sampling factors
    int mcus_w, mcus_h;      // MCUs across and down (8 * h_max by 8 * v_max pixels each)
    jpeg_coef_plane comp[3];
    uint16_t quant[4][64];   // the quantisation tables, natural order: those of the scan
                             // (baseline), or in force at the end (progressive, as
                             // stb_image dequantises); zero where none is used
    int progressive;         // whether the file is progressive (SOF2)
    int restart_interval;    // from the last DRI before the first scan, 0 for none
    size_t frame_at;         // offset of the frame header's marker (FF C0 / C1 / C2) in the
                             // file: of the 0xFF right before the marker's code
    void *block;             // the one heap block that holds every plane's blocks
};

struct jpeg_stream;

// The frame of a stream whose frame header has been read, as
// jpeg_read_coefs describes it: sides, sampling and the planes' sizes;
// the blocks, the tables, the restart interval and the rest of c left as
// they are.
void jpeg_coefs_frame(const jpeg_stream *s, jpeg_coefs *c);

// Reads the coefficients of a baseline or progressive JPEG of 8-bit
// samples with one or three components (a baseline one in a single scan
// of every component): the kinds of file jpeg_decode takes, with the
// coefficients stb_image would decode from them.  Returns 1
// with *c filled, or 0 (nothing allocated, *c zero) for a file it does not
// take: another kind of JPEG, a damaged or truncated one, or one with
// anything unexpected in it.
int jpeg_read_coefs(const unsigned char *bytes, size_t length, jpeg_coefs *c);

// Releases the coefficients.
void jpeg_coefs_release(jpeg_coefs *c);

}  // namespace quilm

#endif
