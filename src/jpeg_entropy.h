// Reading a JPEG file up to its coefficients: the segments (frame and scan
// headers, Huffman and quantisation tables, restart interval, APPn and
// COM), the Huffman decoding of the scans, and the blocks they code,
// baseline and progressive.  Shared by the decoder to pixels and the
// reader of coefficients.
//
// What it takes is what stb_image decodes in one well-defined way: 8-bit
// samples, one or three components, baseline (SOF0/SOF1) or progressive
// (SOF2) Huffman coding, each segment right after the one before (0xFF
// fill bytes allowed), every scan ending where its data ends, and the
// file ending in EOI.  Anything else (damage, a truncation, a marker where
// none belongs, a table that is used but never defined, a DC value beyond
// 16 bits, a coefficient coded past the end of its band) is refused, so
// that stb_image decodes the bytes instead.
#ifndef QUILM_JPEG_ENTROPY_H
#define QUILM_JPEG_ENTROPY_H

#include <stddef.h>
#include <stdint.h>

namespace quilm {

// Codes of up to this many bits are decoded with one table lookup, and an
// AC coefficient whose code and extra bits fit in them too.
const int jpeg_lut_bits = 11;

// Where each coefficient in zigzag order stands in a block in natural
// order (row by row).
extern const uint8_t jpeg_natural_order[64];

// A Huffman table ready for decoding.  Each `lut` entry, for the next
// jpeg_lut_bits bits of the stream, holds in bits 0-4 the length of the
// code they start with (0: a longer code, or none), in bits 12-19 its
// symbol, and, where bit 10 is set, in bits 5-9 the length of the code and
// the extra bits that follow it together and in bits 20-31 the value they
// code (signed).  Longer codes are decoded by comparing with `limit`.
struct jpeg_huffman {
    int32_t lut[1 << jpeg_lut_bits];
    uint32_t limit[18];  // per length: one past its last code
    int32_t delta[17];   // per length: symbol index = code + delta
    uint8_t values[256];
};

enum {
    JPEG_LUT_FULL = 1 << 10
};

// The value of `t` (1 to 16) extra bits v as JPEG codes it: the upper half
// of the range for a leading 1, else the negative numbers below it.
inline int jpeg_extend(unsigned v, int t)
{
    return v >> (t - 1) ? (int)v : (int)v - (1 << t) + 1;
}

// A component of the frame.  One component alone is coded a block at a
// time whatever its sampling factors say, so its h and v read 1.
struct jpeg_component {
    int id, h, v, tq;
    int x, y;                  // its samples across and down
    int blocks_w, blocks_h;    // its blocks, whole MCUs (one component: ceil(x / 8) by ceil(y / 8))
    int dc_table, ac_table;    // of the current scan
    int dc_pred;
    int dc_seen;               // a first DC scan has coded it
};

// The bit reader of a scan's entropy-coded data.  `buf` holds `bits` bits
// at its top, next bit first.  Data ends at the first 0xFF that is not a
// stuffed 0x00, or at the end of the file; past it the reader reads zero
// bits, counting them in `fake`: a scan whose blocks need any of them was
// cut short.
struct jpeg_bits {
    uint64_t buf;
    int bits;
    int fake;
    const unsigned char *p;     // the next byte to read
    const unsigned char *end;   // of the file
    const unsigned char *stop;  // where the data ended, once the reader met it; else null
};

// Everything read from the file so far.  Large (the Huffman tables):
// allocate it.
struct jpeg_stream {
    const unsigned char *bytes;
    size_t length;
    size_t pos;                 // where parsing goes on
    int width, height, ncomp;
    int progressive;
    int h_max, v_max, mcus_w, mcus_h;
    jpeg_component comp[3];
    size_t frame_at;            // offset of the FF before the frame header's marker
    uint16_t quant[4][64];      // natural order
    unsigned quant_defined;     // bit t: table t defined
    unsigned dc_defined, ac_defined;
    int restart_interval;
    int jfif;                   // a JFIF APP0 segment seen
    int adobe_transform;        // an Adobe APP14 segment's colour transform, or -1
    int rgb_ids;                // the three components are named 'R', 'G', 'B'
    int scans;                  // scans read so far
    // The current scan.
    int scan_n, order[3];
    int ss, se, ah, al;
    jpeg_huffman dc[4], ac[4];
};

// A scan being decoded.
struct jpeg_scan {
    jpeg_bits b;
    int todo;      // MCUs left in this restart interval
    int eob_run;   // progressive AC: blocks left in the current run of empty ones
    int blocks;    // of one MCU
    uint16_t coef_q[3][64];  // baseline: each scan component's dequantisation factors, zigzag order
};

// Reads the file from its start-of-image marker to its frame header,
// checking the frame as stb_image does (8-bit samples, sides of 1 to 2^24,
// sampling factors that divide the largest, every block it allocates
// within its int sizes).  Returns 1, or 0 for a file it does not take.
int jpeg_read_frame(jpeg_stream *s, const unsigned char *bytes, size_t length);

// Whether the rest of the file can code every block of the frame: any
// scan that codes a block first spends a bit on it at least, and a
// picture is taken only where some scan has coded each block.  Checked
// before anything is allocated for the picture.
int jpeg_blocks_fit(const jpeg_stream *s);

enum { JPEG_ERROR = 0, JPEG_SCAN = 1, JPEG_END = 2 };

// Reads the segments after the frame header or a scan up to the next
// scan, whose header it reads and checks (JPEG_SCAN), or to the
// end-of-image marker (JPEG_END).  JPEG_ERROR for anything else.
int jpeg_read_to_scan(jpeg_stream *s);

// Starts decoding the scan whose header was read last.  With `quant` set,
// baseline blocks come out multiplied by their quantisation factors as
// stb_image stores them (wrapping to 16 bits); else as coded.
void jpeg_scan_begin(jpeg_stream *s, jpeg_scan *sc, int quant);

// Baseline: decodes the next MCU of the scan into `blocks` (64
// coefficients each, natural order, in the order the scan codes them) and
// sets bit i of *ac for each block i with any AC coefficient coded.  Then
// jpeg_mcu_end, with whether that was the scan's last MCU.  Both return 1,
// or 0 for data that is damaged or cut short.
int jpeg_decode_mcu(jpeg_stream *s, jpeg_scan *sc, int16_t *blocks, unsigned *ac);
int jpeg_mcu_end(jpeg_stream *s, jpeg_scan *sc, int last);

// Blocks per MCU of the current scan, and MCUs across and down; for a
// scan of one component its blocks.
int jpeg_scan_mcus_w(const jpeg_stream *s);
int jpeg_scan_mcus_h(const jpeg_stream *s);

// Decodes the whole scan into each component's plane of blocks
// (blocks_w * blocks_h blocks of 64 coefficients, natural order, not
// dequantised), the way stb_image keeps a progressive picture's
// coefficients: a first DC scan clears each block it codes.  For a
// baseline scan too, with the coefficients as coded.  Returns 1, or 0.
int jpeg_decode_scan(jpeg_stream *s, int16_t *const planes[3]);

// Whether stb_image takes the three components for R, G and B rather
// than Y, Cb and Cr.
int jpeg_is_rgb(const jpeg_stream *s);

}  // namespace quilm

#endif
