// The float AAN forward DCT that both JPEG encoders use, one dimension at a
// time, and the scale of its outputs.
#ifndef QUILM_JPEG_DCT_H
#define QUILM_JPEG_DCT_H

namespace quilm {

// The DCT's output scale of each row and column, times sqrt(8): the
// coefficient at row r, column c of a block is its output there over
// jpeg_aasf[r] * jpeg_aasf[c].
const float jpeg_aasf[8] = {
    1.0f * 2.828427125f,         1.387039845f * 2.828427125f, 1.306562965f * 2.828427125f,
    1.175875602f * 2.828427125f, 1.0f * 2.828427125f,         0.785694958f * 2.828427125f,
    0.541196100f * 2.828427125f, 0.275899379f * 2.828427125f};

// The 1-D DCT, stb's operations in stb's order, from 8 values `from`
// apart at d to 8 values `to` apart at out (which may be d).  V is float,
// or a vector of floats that holds one such DCT in each lane.
template <class V>
inline __attribute__((always_inline)) void jpeg_dct(const V *d, int from, V *out, int to)
{
    V d0 = d[0], d1 = d[from], d2 = d[2 * from], d3 = d[3 * from];
    V d4 = d[4 * from], d5 = d[5 * from], d6 = d[6 * from], d7 = d[7 * from];

    V tmp0 = d0 + d7;
    V tmp7 = d0 - d7;
    V tmp1 = d1 + d6;
    V tmp6 = d1 - d6;
    V tmp2 = d2 + d5;
    V tmp5 = d2 - d5;
    V tmp3 = d3 + d4;
    V tmp4 = d3 - d4;

    // Even part
    V tmp10 = tmp0 + tmp3;
    V tmp13 = tmp0 - tmp3;
    V tmp11 = tmp1 + tmp2;
    V tmp12 = tmp1 - tmp2;

    d0 = tmp10 + tmp11;
    d4 = tmp10 - tmp11;

    V z1 = (tmp12 + tmp13) * 0.707106781f;
    d2 = tmp13 + z1;
    d6 = tmp13 - z1;

    // Odd part
    tmp10 = tmp4 + tmp5;
    tmp11 = tmp5 + tmp6;
    tmp12 = tmp6 + tmp7;

    V z5 = (tmp10 - tmp12) * 0.382683433f;
    V z2 = tmp10 * 0.541196100f + z5;
    V z4 = tmp12 * 1.306562965f + z5;
    V z3 = tmp11 * 0.707106781f;

    V z11 = tmp7 + z3;
    V z13 = tmp7 - z3;

    out[0] = d0;
    out[to] = z11 + z4;
    out[2 * to] = d2;
    out[3 * to] = z13 - z2;
    out[4 * to] = d4;
    out[5 * to] = z13 + z2;
    out[6 * to] = d6;
    out[7 * to] = z11 - z4;
}

}  // namespace quilm

#endif
