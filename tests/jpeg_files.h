// JPEG files for the decoder's tests and the fuzzer's seeds: baseline
// files built here from known coefficients, and files made by the peer
// tools cjpeg and jpegtran where they are installed.
#ifndef QUILM_TEST_JPEG_FILES_H
#define QUILM_TEST_JPEG_FILES_H

#include <stdint.h>

#include <string>
#include <vector>

#include "fixtures.h"

namespace fx {

// A picture as its blocks of coefficients, quantised, natural order.
// Three components are coded in interleaved MCUs, each with whole MCUs of
// blocks (blocks_w(c) by blocks_h(c)); one component alone block by block.
struct coef_picture {
    int w = 8, h = 8;
    int ncomp = 3;
    int hs[3] = {1, 1, 1}, vs[3] = {1, 1, 1};
    int restart = 0;  // MCUs per restart interval, 0 for none
    int dc_scale = 1;  // DC coded as the planes' value times this (to go past 16 bits)
    uint16_t quant[64];  // natural order, for every component (16-bit table if any is over 255)
    std::vector<std::vector<int16_t>> planes;

    int h_max() const;
    int v_max() const;
    int mcus_w() const;
    int mcus_h() const;
    int blocks_w(int c) const;
    int blocks_h(int c) const;
};

// The frame with planes of random, sparse coefficients of every size and
// run JPEG allows (AC up to 10 bits, DC differences up to 11), some blocks with DC
// alone and some with their last coefficient set.
coef_picture random_coefs(int w, int h, int ncomp, int hs0, int vs0, int restart, uint32_t seed);

// The picture as a baseline JPEG: Huffman tables made for its symbols,
// with codes from 1 to 16 bits long; component 0 on tables 0, the others
// on tables 1.
bytes jpeg_from_coefs(const coef_picture &pic);

// Whether the tool (cjpeg, djpeg, jpegtran) can be run.
bool have_tool(const std::string &tool);
// The picture (RGB, or grey from its red channel with `grey`) through
// cjpeg with the arguments; empty if the tool fails.
bytes cjpeg(const image &img, const std::string &args, bool grey = false);
// The file through jpegtran with the arguments; empty if it fails.
bytes jpegtran(const bytes &jpeg, const std::string &args);

}  // namespace fx

#endif
