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

// A Huffman table ready for decoding.  Each `lut` entry stands for the
// next jpeg_lut_bits bits of the stream: 0 where they start a longer code
// (or none), which is decoded by comparing with `limit`; else with the
// bits its code and the extra bits after it take in bits 0-5, its symbol
// in bits 8-15, and either (bit 6 set: code and extra bits fit in the
// lookup bits) the value they code in bits 16-31, or the code's length in
// bits 16-20.  The extra bits are the low four bits of an AC symbol, and a
// DC symbol itself where it is at most 15.
//
// An AC table also has `pairs`, for the same bits, for baseline blocks:
// where they hold all of an AC symbol's code and extra bits, and perhaps
// all of the next one's too, what they do to the block at place k (the
// place of the next coefficient, zigzag order): the value in bits 32-47
// goes to place k + (bits 24-31), the one in bits 48-63 to place k +
// (bits 16-23), which is the farther; the next coefficient's place is
// k + (bits 8-15); bits 0-5 are the bits to take.  A ZRL is a
// coefficient of value 0 after 15 zeros; an end of block moves the next
// place past the block (by 64 or more), and after a coefficient stores a
// zero in the place after it.  One symbol alone stores its value twice.
// Else, for a symbol the lookup bits do not hold, or none,
// jpeg_pair_slow: a farther place past every block's end.
struct jpeg_huffman {
    uint32_t lut[1 << jpeg_lut_bits];
    uint64_t pairs[1 << jpeg_lut_bits];
    uint32_t limit[18];  // per length: one past its last code
    int32_t delta[17];   // per length: symbol index = code + delta
    uint8_t values[256];
};

const uint32_t jpeg_lut_value = 64;
const uint64_t jpeg_pair_slow = (uint64_t)255 << 16;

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

// A scan's entropy-coded data is read a chunk at a time into a buffer
// of its own without the stuffed zero bytes, up to its end: the first
// 0xFF that is not a stuffed 0x00 (a marker, or fill bytes), or the end of
// the file.  The decoding loops then read that buffer 8 bytes at a time
// without a test.  Beyond the data the buffer holds zeros, enough for any
// MCU: the most bytes one takes (48 blocks of a DC code and 63 AC codes of
// 16 bits with 15 extra bits each).
const size_t jpeg_clean_size = 32768;
const size_t jpeg_clean_pad = 48 * 64 * 31 / 8 + 64;

// The bit reader: `buf` holds `bits` bits at its top, next bit first, and
// below them the bits of the bytes that follow (or zeros).
struct jpeg_bits {
    uint64_t buf;
    int bits;
    const unsigned char *p;  // the next byte of the buffer to load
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
    unsigned char clean[jpeg_clean_size + jpeg_clean_pad];  // the scan's data, unstuffed
};

// Where a baseline scan's blocks put their coefficients: place k (zigzag
// order) goes to position at[k] of the block, and every place past the
// end that a pairs entry can name (up to 64 + 255) to 64, which sends the
// decoder to its careful path.  jpeg_natural_places puts them in natural
// order (row by row): its first 64 entries are the one zigzag table, what
// every other reader of zigzag order uses too.  jpeg_places_make puts
// them in any other, from the position of each of the 64 places (place 0,
// the DC, at position 0).
struct jpeg_places {
    uint8_t at[64 + 256];
};
extern const jpeg_places jpeg_natural_places __attribute__((visibility("hidden")));
void jpeg_places_make(jpeg_places *p, const uint8_t position[64]);

// The most blocks an MCU can have: three components sampled 4 x 4.
const int jpeg_max_mcu_blocks = 48;

// A scan being decoded.
struct jpeg_scan_reader {
    jpeg_bits b;
    unsigned char *clean;   // the stream's buffer: clean_len bytes of data, then zeros once
                            // the data has ended (up to `dirty`, old data before that)
    size_t clean_len, dirty;
    const unsigned char *src, *end;  // the data not yet in the buffer; the file's end
    const unsigned char *stop;       // where the data ends, once the buffer holds it all
    size_t limit;                    // an MCU starting beyond it in the buffer needs more data,
                                     // or a check
    int todo;      // MCUs left in this restart interval
    int eob_run;   // progressive AC: blocks left in the current run of empty ones
    int blocks;    // of one MCU
    const uint8_t *places;           // jpeg_places::at: natural order unless set otherwise
    // Per block of an MCU: its tables and its component's DC prediction.
    const jpeg_huffman *dc[jpeg_max_mcu_blocks], *ac[jpeg_max_mcu_blocks];
    int *pred[jpeg_max_mcu_blocks];
};

// The tables of a DQT segment's contents (n bytes) into tables[],
// natural order; bit t of *defined set for each table t.  0 for contents
// that are not whole tables of 8 or 16 bits numbered 0..3 (the tables
// before the fault read all the same).
int jpeg_read_dqt(const unsigned char *b, size_t n, uint16_t tables[4][64], unsigned *defined);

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
// end-of-image marker (JPEG_END).  JPEG_ERROR for anything else, and for
// what a picture's scans may not be: a baseline picture has exactly one,
// of every component, their quantisation tables defined by then; any
// picture has one at least; and at the end of a progressive one every
// component has its table and a first DC scan.
int jpeg_read_to_scan(jpeg_stream *s);

// Starts decoding the scan whose header was read last.  Blocks come out
// as coded, not dequantised.
void jpeg_scan_begin(jpeg_stream *s, jpeg_scan_reader *sc);

// Baseline: decodes the next MCU of the scan into `blocks` (64
// coefficients each, in the order of sc->places, in the order the scan
// codes them) and
// sets bit i of *ac for each block i with any AC coefficient coded.  Then
// jpeg_mcu_end, with whether that was the scan's last MCU.  Both return 1,
// or 0 for data that is damaged or cut short.
int jpeg_decode_mcu(jpeg_scan_reader *sc, int16_t *blocks, uint64_t *ac);
int jpeg_mcu_end(jpeg_stream *s, jpeg_scan_reader *sc, int last);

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
