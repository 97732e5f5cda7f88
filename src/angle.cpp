// Rotation by any angle: the canvas geometry and the bilinear resampler.
#include "angle.h"

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include <emmintrin.h>

namespace quilm {

void background_pixel(int red, int green, int blue, unsigned char out[4])
{
    const int c[3] = {red, green, blue};
    for (int k = 0; k < 3; k++)
        out[k] = (unsigned char)(c[k] < 0 ? 0 : c[k] > 255 ? 255 : c[k]);
    out[3] = 255;
}

// Lower index of the 2 x 2 block for position t and its weight towards
// the next index; a size of 1 has no next index, and the block repeats
// its single row or column.
static void sample_axis(double t, int size, int *i0, int *i1, float *f)
{
    int i = (int)floor(t);
    if (i < 0)
        i = 0;
    if (size >= 2 && i >= size - 1)
        i = size - 2;
    float w = (float)(t - i);
    *f = w < 0.0f ? 0.0f : w > 1.0f ? 1.0f : w;
    *i0 = i;
    *i1 = size >= 2 ? i + 1 : i;
}

void sample_bilinear(const raster *src, double u, double v, unsigned char *out)
{
    int x0, x1, y0, y1;
    float fx, fy;
    sample_axis(u, src->width, &x0, &x1, &fx);
    sample_axis(v, src->height, &y0, &y1, &fy);
    size_t stride = (size_t)src->width * 4;
    const unsigned char *p00 = src->pixels + (size_t)y0 * stride + (size_t)x0 * 4;
    const unsigned char *p01 = src->pixels + (size_t)y0 * stride + (size_t)x1 * 4;
    const unsigned char *p10 = src->pixels + (size_t)y1 * stride + (size_t)x0 * 4;
    const unsigned char *p11 = src->pixels + (size_t)y1 * stride + (size_t)x1 * 4;
    for (int k = 0; k < 4; k++) {
        float top = (float)(p01[k] - p00[k]) * fx + (float)p00[k];
        float bottom = (float)(p11[k] - p10[k]) * fx + (float)p10[k];
        float value = (bottom - top) * fy + top;
        out[k] = value < 0.0f ? 0 : value > 255.0f ? 255 : (unsigned char)(int)(value + 0.5f);
    }
}

void angle_narrow(int n, double guess, bool (*inside)(const void *context, int i),
                  const void *context, int *lo, int *hi)
{
    const bool first = inside(context, 0), last = inside(context, n - 1);
    if (first && last)
        return;
    if (!first && !last) {
        *lo = n;
        *hi = 0;
        return;
    }
    int e = !(guess >= 0) ? 0 : guess > n ? n : (int)guess;
    if (!first) {  // false, then true from some index on
        while (e > 0 && inside(context, e - 1))
            e--;
        while (e < n && !inside(context, e))
            e++;
        *lo = e > *lo ? e : *lo;
    } else {  // true up to some index
        while (e > 0 && !inside(context, e - 1))
            e--;
        while (e < n && inside(context, e))
            e++;
        *hi = e < *hi ? e : *hi;
    }
}

// One canvas pixel from the 2 x 2 block at p (a source of at least 2 x 2
// pixels), its four components in the four lanes, with the weights fx and
// fy in every lane: the same single-precision operations, in the same
// order, as sample_bilinear.  Its clamps to 0..255 are left out: with
// weights in 0..1 each interpolation lies within a few units in the last
// place of the range of its two ends, so that value + 0.5 truncates to the
// same 0..255 either way.
static inline void angle_blend(const unsigned char *p, size_t stride, __m128 fx, __m128 fy,
                               unsigned char *out)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i row0 = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)p), zero);
    const __m128i row1 = _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)(p + stride)), zero);
    const __m128 p00 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(row0, zero));
    const __m128 p01 = _mm_cvtepi32_ps(_mm_unpackhi_epi16(row0, zero));
    const __m128 p10 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(row1, zero));
    const __m128 p11 = _mm_cvtepi32_ps(_mm_unpackhi_epi16(row1, zero));
    const __m128 top = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(p01, p00), fx), p00);
    const __m128 bottom = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(p11, p10), fx), p10);
    const __m128 value = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(bottom, top), fy), top);
    __m128i n = _mm_cvttps_epi32(_mm_add_ps(value, _mm_set1_ps(0.5f)));
    n = _mm_packs_epi32(n, n);
    n = _mm_packus_epi16(n, n);
    pix_store(out, (uint32_t)_mm_cvtsi128_si32(n));
}

// How many pixels ahead along the row the source is fetched into the
// cache: a row of the canvas crosses the source's rows, so that its reads
// run across far more cache lines than the hardware follows by itself.
static const int angle_fetch_ahead = 32;

// One canvas row's terms: the source, the frame's cosine, sine and base
// terms, and the row's own terms s * (j + 0.5) and c * (j + 0.5).
struct angle_row {
    const raster *src;
    double c, s, bx, by;
    double sj, cj;
};

// Canvas pixels lo..hi-1 of one row, all inside the picture, two at a
// time: their positions in double precision as in the per-pixel formula,
// the 2 x 2 block's corner clamped to 0..size-2 (truncation is floor for
// every position from -0.5 on, once clamped at 0), and the weights
// clamped to 0..1.
static void angle_run(const angle_row *r, int lo, int hi, unsigned char *row)
{
    const raster *src = r->src;
    const double c = r->c, s = r->s, sj = r->sj, cj = r->cj, bx = r->bx, by = r->by;
    const size_t stride = (size_t)src->width * 4;
    const __m128d vc = _mm_set1_pd(c), vs = _mm_set1_pd(-s), vsj = _mm_set1_pd(sj),
                  vcj = _mm_set1_pd(cj), vbx = _mm_set1_pd(bx), vby = _mm_set1_pd(by),
                  half = _mm_set1_pd(0.5), zero = _mm_setzero_pd(),
                  x_top = _mm_set1_pd(src->width - 2), y_top = _mm_set1_pd(src->height - 2);
    const __m128 one = _mm_set1_ps(1.0f), fzero = _mm_setzero_ps();
    // Where the pixel angle_fetch_ahead on lies, near enough (a fetch
    // needs no exact address, and one outside the block is dropped).
    const uintptr_t base = (uintptr_t)src->pixels;
    double fu = ((c * (lo + angle_fetch_ahead + 0.5) + sj) + bx) - 0.5;
    double fv = (((-s) * (lo + angle_fetch_ahead + 0.5) + cj) + by) - 0.5;
    const double du = 2 * c, dv = -2 * s;
    // The two pixels' centres, i + 0.5 and i + 1.5: exact, and so is each
    // step by 2.
    __m128d at = _mm_set_pd(lo + 1.5, lo + 0.5);
    const __m128d two = _mm_set1_pd(2.0);
    for (int i = lo; i < hi; i += 2, at = _mm_add_pd(at, two)) {
        const uintptr_t ahead = base + (uintptr_t)((intptr_t)fv * (intptr_t)stride + (intptr_t)fu * 4);
        _mm_prefetch((const char *)ahead, _MM_HINT_T0);
        _mm_prefetch((const char *)(ahead + stride), _MM_HINT_T0);
        fu += du;
        fv += dv;

        const __m128d u = _mm_sub_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(vc, at), vsj), vbx), half);
        const __m128d v = _mm_sub_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(vs, at), vcj), vby), half);
        const __m128i xi = _mm_cvttpd_epi32(_mm_min_pd(_mm_max_pd(u, zero), x_top));
        const __m128i yi = _mm_cvttpd_epi32(_mm_min_pd(_mm_max_pd(v, zero), y_top));
        // Lanes fx0 fx1 fy0 fy1.
        __m128 f = _mm_movelh_ps(_mm_cvtpd_ps(_mm_sub_pd(u, _mm_cvtepi32_pd(xi))),
                                 _mm_cvtpd_ps(_mm_sub_pd(v, _mm_cvtepi32_pd(yi))));
        f = _mm_min_ps(_mm_max_ps(f, fzero), one);
        const size_t x0 = (size_t)_mm_cvtsi128_si32(xi), y0 = (size_t)_mm_cvtsi128_si32(yi);
        angle_blend(src->pixels + y0 * stride + x0 * 4, stride, _mm_shuffle_ps(f, f, 0x00),
                    _mm_shuffle_ps(f, f, 0xAA), row + (size_t)i * 4);
        if (i + 1 < hi) {
            const size_t x1 = (size_t)_mm_cvtsi128_si32(_mm_shuffle_epi32(xi, 1)),
                         y1 = (size_t)_mm_cvtsi128_si32(_mm_shuffle_epi32(yi, 1));
            angle_blend(src->pixels + y1 * stride + x1 * 4, stride, _mm_shuffle_ps(f, f, 0x55),
                        _mm_shuffle_ps(f, f, 0xFF), row + (size_t)(i + 1) * 4);
        }
    }
}

angle_frame angle_geometry(int w, int h, float degrees)
{
    double a = fmod((double)degrees, 360.0);
    if (a < 0)
        a += 360.0;
    double theta = (-a * 3.141592653589793) / 180.0;
    double sin_t, cos_t;
    sincos(theta, &sin_t, &cos_t);
    // Snapped so that multiples of 90 degrees give exactly 0 and +-1.
    const double c = round(1e15 * cos_t) / 1e15;
    const double s = round(1e15 * sin_t) / 1e15;
    const double hw = w * 0.5, hh = h * 0.5;
    const double kx = (s * (-hh) - hw * c) + hw;
    const double ky = (hw * s + (-hh) * c) + hh;

    // The box: the source's outer corners through the turn, each side
    // rounded outwards.
    const double corners[4][2] = {{0, 0}, {(double)w, 0}, {(double)w, (double)h}, {0, (double)h}};
    double min_x = 1e30, max_x = -1e30, min_y = 1e30, max_y = -1e30;
    for (const auto &p : corners) {
        double x = (c * p[0] + s * p[1]) + kx;
        double y = ((-s) * p[0] + c * p[1]) + ky;
        min_x = x < min_x ? x : min_x;
        max_x = x > max_x ? x : max_x;
        min_y = y < min_y ? y : min_y;
        max_y = y > max_y ? y : max_y;
    }
    int cw = (int)ceil(max_x) - (int)floor(min_x);
    int ch = (int)ceil(max_y) - (int)floor(min_y);
    if (cw < 1)
        cw = 1;
    if (ch < 1)
        ch = 1;

    const double dx = (w - cw) * 0.5, dy = (h - ch) * 0.5;
    angle_frame f;
    f.width = cw;
    f.height = ch;
    f.c = c;
    f.s = s;
    f.bx = (c * dx + s * dy) + kx;
    f.by = ((-s) * dx + c * dy) + ky;
    return f;
}

// One sample coordinate along a canvas row, as a function of the column
// i: ((k * (i + 0.5) + row_term) + base) - 0.5, against a bound.
struct angle_line {
    double k, row_term, base, bound;
};

static double angle_line_at(const angle_line *l, int i)
{
    return ((l->k * (i + 0.5) + l->row_term) + l->base) - 0.5;
}

static bool angle_line_at_least(const void *context, int i)
{
    const angle_line *l = (const angle_line *)context;
    return angle_line_at(l, i) >= l->bound;
}

static bool angle_line_at_most(const void *context, int i)
{
    const angle_line *l = (const angle_line *)context;
    return angle_line_at(l, i) <= l->bound;
}

// Row by row: the run of pixels inside the picture is found first, so
// that neither the background nor the samples need a test per pixel.
int angle_canvas(const raster *src, float degrees, const unsigned char background[4],
                 raster *out)
{
    const int w = src->width, h = src->height;
    const angle_frame f = angle_geometry(w, h, degrees);
    const int cw = f.width, ch = f.height;
    const double c = f.c, s = f.s, bx = f.bx, by = f.by;

    unsigned char *px = pix_block(cw, ch);
    if (!px)
        return 0;
    const double u_max = (w - 1) + 0.5, v_max = (h - 1) + 0.5;
    const uint32_t fill = pix_load(background);
    for (int j = 0; j < ch; j++) {
        unsigned char *d = px + (size_t)j * cw * 4;
        const angle_row r = {src, c, s, bx, by, s * (j + 0.5), c * (j + 0.5)};
        // Sample positions along the row; each is monotonic in i, so the
        // pixels whose centres fall inside the picture form one run.
        const angle_line u_low = {c, r.sj, bx, -0.5}, u_high = {c, r.sj, bx, u_max};
        const angle_line v_low = {-s, r.cj, by, -0.5}, v_high = {-s, r.cj, by, v_max};
        int lo = 0, hi = cw;
        angle_narrow(cw, (-(r.sj + bx)) / c - 0.5, angle_line_at_least, &u_low, &lo, &hi);
        angle_narrow(cw, ((u_max + 0.5) - (r.sj + bx)) / c - 0.5, angle_line_at_most, &u_high,
                     &lo, &hi);
        angle_narrow(cw, (-(r.cj + by)) / (-s) - 0.5, angle_line_at_least, &v_low, &lo, &hi);
        angle_narrow(cw, ((v_max + 0.5) - (r.cj + by)) / (-s) - 0.5, angle_line_at_most, &v_high,
                     &lo, &hi);
        if (lo >= hi)
            lo = hi = cw;
        for (int i = 0; i < lo; i++)
            pix_store(d + (size_t)i * 4, fill);
        for (int i = hi; i < cw; i++)
            pix_store(d + (size_t)i * 4, fill);
        if (w >= 2 && h >= 2) {
            angle_run(&r, lo, hi, d);
        } else {
            for (int i = lo; i < hi; i++)
                sample_bilinear(src, angle_line_at(&u_low, i), angle_line_at(&v_low, i),
                                d + (size_t)i * 4);
        }
    }
    out->width = cw;
    out->height = ch;
    out->pixels = px;
    return 1;
}

}  // namespace quilm
