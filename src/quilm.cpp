// The library's exports: the three housekeeping functions, and the five
// image operations with each one's flow from its arguments to the output
// file.
#include "quilm.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "angle.h"
#include "error.h"
#include "exif.h"
#include "decode.h"
#include "encode.h"
#include "files.h"
#include "formats.h"
#include "input.h"
#include "operations.h"
#include "transform.h"

namespace quilm {

// The start of every operation: an empty error text and two paths.
static int begin_operation(const char *input_path, const char *output_path)
{
    clear_err();
    if (!input_path || !output_path) {
        set_err("input/output must not be NULL");
        return 0;
    }
    return 1;
}

// The input opened once, its first bytes held: 0 with the message.
static int open_input(const char *path, input_file *in)
{
    if (!input_open(in, path, input_head)) {
        set_err("cannot read input file: %s", path);
        return 0;
    }
    return 1;
}

// The opened input's format, recognised from its first bytes; a JPEG, and
// any file that may be copied, held whole.  0 with the message and the
// input closed.
static int input_ready(input_file *in, int hold_all, int *format)
{
    *format = detect_format(in->bytes, in->held);
    if (*format == FORMAT_UNKNOWN) {
        input_close(in);
        set_err("unsupported input format: %s", in->path);
        return 0;
    }
    if ((hold_all || *format == FORMAT_JPEG) && !input_hold_all(in)) {
        input_close(in);
        set_err("cannot read input file: %s", in->path);
        return 0;
    }
    return 1;
}

// Decodes the input, closes it, and encodes its pixels placed as asked;
// the placed picture is made a strip at a time, as the encoder reads it.
static int decode_place_encode(input_file *in, const char *output_path, int in_format,
                               int out_format, pix_placement placement)
{
    raster src = {};
    const int decoded = decode_image(in, in_format, &src);
    const int in_place = same_file(in->path, output_path);
    input_close(in);
    return decoded && encode_image(output_path, &src, placement, out_format, in_place);
}

// The pixel placement that does what each quarter-turn and mirror
// operation code does to the picture as shown.
pix_placement turn_placement(int op)
{
    switch (op) {
    case ORIENT_OP_ROT90:
        return PIX_TURN_90;
    case ORIENT_OP_ROT180:
        return PIX_TURN_180;
    case ORIENT_OP_ROT270:
        return PIX_TURN_270;
    case ORIENT_OP_FLIP_H:
        return PIX_FLIP_H;
    default:
        return PIX_FLIP_V;
    }
}

// The stored Orientation value of a JPEG, or 0; a block the reader
// rejects counts as none, and its reason goes nowhere.
static int stored_orientation(const unsigned char *bytes, size_t length)
{
    if (detect_format(bytes, length) != FORMAT_JPEG)
        return 0;
    char exif_msg[256];
    memset(exif_msg, 0, sizeof exif_msg);
    return exif_parse_orientation(bytes, length, exif_msg, sizeof exif_msg);
}

op_path turn_path(const unsigned char *bytes, size_t length, int out_format)
{
    if (out_format != FORMAT_JPEG)
        return OP_PATH_PIXELS;
    const int stored = stored_orientation(bytes, length);
    return stored >= 1 && stored <= 8 ? OP_PATH_TAG : OP_PATH_PIXELS;
}

int run_turn(input_file *in, const char *output_path, int op)
{
    int in_format = FORMAT_UNKNOWN;
    if (!input_ready(in, 0, &in_format))
        return 0;
    const int out_format = format_from_path(output_path, in_format);
    if (turn_path(in->bytes, in->held, out_format) != OP_PATH_TAG)
        return decode_place_encode(in, output_path, in_format, out_format, turn_placement(op));
    unsigned char *bytes = in->bytes;
    const size_t length = in->held;
    // Operation codes 1..5 and values 1..8 always compose to a value 1..8.
    const int stored = stored_orientation(bytes, length);
    char exif_msg[256];
    memset(exif_msg, 0, sizeof exif_msg);
    int ok = 0;
    size_t out_length = 0;
    if (!exif_rewrite_orientation(bytes, length, exif_compose_orientation(op, stored), &out_length,
                                  exif_msg, sizeof exif_msg))
        set_err("exif rewrite: %s", exif_msg);
    else
        ok = write_bytes(output_path, bytes, out_length, same_file(in->path, output_path));
    input_close(in);
    return ok;
}

// The quarter turns and mirrors, for one operation code: lossless through
// the EXIF Orientation for a JPEG written as a JPEG that carries a value
// 1..8, through the pixels otherwise.
static int turn_or_mirror(const char *input_path, const char *output_path, int op)
{
    input_file in;
    return open_input(input_path, &in) && run_turn(&in, output_path, op);
}

static int flip_common(const char *input_path, const char *output_path, int vertical)
{
    return turn_or_mirror(input_path, output_path, ORIENT_OP_FLIP_H + vertical);
}

// The placement that makes stored pixels upright for each Orientation
// value 2..8 (where stored row 0 and column 0 belong).
static const pix_placement upright_placement[9] = {
    PIX_AS_IS,       // 0: none
    PIX_AS_IS,       // 1: top, left
    PIX_FLIP_H,      // 2: top, right
    PIX_TURN_180,    // 3: bottom, right
    PIX_FLIP_V,      // 4: bottom, left
    PIX_TRANSPOSE,   // 5: left, top
    PIX_TURN_270,    // 6: right, top
    PIX_TRANSVERSE,  // 7: right, bottom
    PIX_TURN_90,     // 8: left, bottom
};

pix_placement auto_orient_placement(const unsigned char *bytes, size_t length)
{
    const int value = stored_orientation(bytes, length);
    return value >= 2 && value <= 8 ? upright_placement[value] : PIX_AS_IS;
}

op_path auto_orient_path(const unsigned char *bytes, size_t length)
{
    return auto_orient_placement(bytes, length) == PIX_AS_IS ? OP_PATH_COPY : OP_PATH_PIXELS;
}

int run_auto_orient(input_file *in, const char *output_path)
{
    int format = FORMAT_UNKNOWN;
    if (!input_ready(in, 1, &format))
        return 0;
    const pix_placement placement = auto_orient_placement(in->bytes, in->held);
    if (placement != PIX_AS_IS)
        return decode_place_encode(in, output_path, format, format_from_path(output_path, FORMAT_JPEG),
                                   placement);
    // Nothing to turn: the file itself, byte for byte, whatever the
    // output's extension says.  In place that is the file as it stands,
    // left untouched.
    int ok = same_file(in->path, output_path) || write_bytes(output_path, in->bytes, in->held, 0);
    input_close(in);
    return ok;
}

int run_angle(input_file *in, const char *output_path, float degrees, int red, int green, int blue)
{
    if (!isfinite(degrees)) {
        input_close(in);
        set_err("angle must be finite (got %g)", (double)degrees);
        return 0;
    }
    int format = FORMAT_UNKNOWN;
    if (!input_ready(in, 0, &format))
        return 0;
    raster src = {}, canvas = {};
    const int decoded = decode_image(in, format, &src);
    const int in_place = same_file(in->path, output_path);
    input_close(in);
    if (!decoded)
        return 0;
    // Whether the writer can hold the canvas is known before it is built.
    const int out_format = format_from_path(output_path, format);
    const angle_frame frame = angle_geometry(src.width, src.height, degrees);
    if (!encoder_can_hold(frame.width, frame.height, out_format)) {
        free(src.pixels);
        set_err("failed to write output: %s", output_path);
        return 0;
    }
    unsigned char background[4];
    background_pixel(red, green, blue, background);
    int ok = angle_canvas(&src, degrees, background, &canvas);
    free(src.pixels);
    return ok && encode_image(output_path, &canvas, PIX_AS_IS, out_format, in_place);
}

}  // namespace quilm

using namespace quilm;

extern "C" int quilm_init(void)
{
    clear_err();
    return 1;
}

extern "C" void quilm_cleanup(void)
{
    clear_err();
}

extern "C" const char *quilm_last_error(void)
{
    return err_text();
}

extern "C" int quilm_fixed(const char *input_path, const char *output_path, int degrees)
{
    if (!begin_operation(input_path, output_path))
        return 0;
    // Truncating remainders keep every int, the most negative included,
    // inside -359..719.
    int n = ((degrees % 360) + 360) % 360;
    int op = n == 90 ? ORIENT_OP_ROT90 : n == 180 ? ORIENT_OP_ROT180 : n == 270 ? ORIENT_OP_ROT270 : 0;
    if (!op) {
        set_err("degrees must be 90, 180 or 270 (got %d)", degrees);
        return 0;
    }
    return turn_or_mirror(input_path, output_path, op);
}

extern "C" int quilm_flip_h(const char *input_path, const char *output_path)
{
    if (!begin_operation(input_path, output_path))
        return 0;
    return flip_common(input_path, output_path, 0);
}

extern "C" int quilm_flip_v(const char *input_path, const char *output_path)
{
    if (!begin_operation(input_path, output_path))
        return 0;
    return flip_common(input_path, output_path, 1);
}

extern "C" int quilm_auto_orient(const char *input_path, const char *output_path)
{
    if (!begin_operation(input_path, output_path))
        return 0;
    input_file in;
    return open_input(input_path, &in) && run_auto_orient(&in, output_path);
}

extern "C" int quilm_angle(const char *input_path, const char *output_path, float degrees,
                           int red, int green, int blue)
{
    if (!begin_operation(input_path, output_path))
        return 0;
    if (!isfinite(degrees)) {
        set_err("angle must be finite (got %g)", (double)degrees);
        return 0;
    }
    input_file in;
    return open_input(input_path, &in) && run_angle(&in, output_path, degrees, red, green, blue);
}
