/*
 * quilm: turn and mirror image files on disk.
 *
 * Every image operation reads one input file (JPEG, PNG or BMP, recognised
 * by its leading bytes) and writes one output file, whose format follows the
 * output path's extension (.jpg/.jpeg, .png, .bmp, any letter case) and
 * otherwise the input's own format.  Paths are used exactly as passed and
 * are not kept after the call.  The output path may name the input file:
 * the result then replaces the input only once it is completely written.
 *
 * Results: 1 on success, 0 on failure.  After a failure one line of text
 * waits for quilm_last_error(); a successful operation leaves it empty.
 *
 * Threads: the library keeps no state but that one error text, which is
 * shared by the whole process.  Operations may run in several threads at
 * once, but they clear and overwrite each other's message; a host that
 * wants the message of its own call must serialise the call and the
 * following quilm_last_error().
 */
#ifndef QUILM_H
#define QUILM_H

#define QUILM_VERSION_MAJOR 1
#define QUILM_VERSION_MINOR 0
#define QUILM_VERSION_PATCH 0

#if defined(QUILM_BUILDING) && defined(__GNUC__)
#define QUILM_API __attribute__((visibility("default")))
#else
#define QUILM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * quilm_init: empties the error text and returns 1.  Optional; calling it
 * again is harmless.
 */
QUILM_API int quilm_init(void);

/*
 * quilm_cleanup: empties the error text.  The library holds nothing else,
 * so it stays usable afterwards.
 */
QUILM_API void quilm_cleanup(void);

/*
 * quilm_last_error: the message of the most recent failure, or "" before
 * any failure and after any successful operation.  Never NULL.  The text
 * belongs to the library and changes with the next operation.
 */
QUILM_API const char *quilm_last_error(void);

/*
 * quilm_fixed: turns the picture by a quarter, half or three-quarter turn
 * counter-clockwise.  degrees is taken modulo 360 (-90 acts as 270, 450 as
 * 90) and must then be 90, 180 or 270.
 *
 * A JPEG written as a JPEG that carries an EXIF Orientation value 1..8 is
 * turned losslessly: the output is the input byte for byte except the two
 * bytes of that value.  Every other input is decoded, turned and encoded
 * afresh, without metadata (JPEG at quality 92).
 *
 * Messages: "input/output must not be NULL",
 * "degrees must be 90, 180 or 270 (got %d)" (the angle as passed),
 * "cannot read input file: %s", "unsupported input format: %s",
 * "cannot decode image: %s (%s)", "out of memory",
 * "exif rewrite: %s", "failed to write output: %s".
 */
QUILM_API int quilm_fixed(const char *input_path, const char *output_path,
                          int degrees);

/*
 * quilm_flip_h: mirrors the picture left-right.  Lossless for a JPEG written
 * as a JPEG with an EXIF Orientation value 1..8, as quilm_fixed.
 * Messages: as quilm_fixed, without the one about degrees.
 */
QUILM_API int quilm_flip_h(const char *input_path, const char *output_path);

/*
 * quilm_flip_v: mirrors the picture top-bottom.  Lossless for a JPEG written
 * as a JPEG with an EXIF Orientation value 1..8, as quilm_fixed.
 * Messages: as quilm_flip_h.
 */
QUILM_API int quilm_flip_v(const char *input_path, const char *output_path);

/*
 * quilm_auto_orient: makes a JPEG upright by its EXIF Orientation value 2..8
 * and writes it freshly encoded without any EXIF block (JPEG unless the
 * output path says .png or .bmp).  Every other JPEG, PNG or BMP file is
 * copied to the output byte for byte, whatever the output's extension.
 *
 * Messages: "input/output must not be NULL", "cannot read input file: %s",
 * "unsupported input format: %s", "cannot decode image: %s (%s)",
 * "out of memory", "failed to write output: %s".
 */
QUILM_API int quilm_auto_orient(const char *input_path,
                                const char *output_path);

/*
 * quilm_angle: turns the picture about its centre by any angle in degrees,
 * counter-clockwise for positive angles, onto the smallest whole-pixel
 * canvas that holds all of it.  Canvas pixels outside the turned picture
 * take the opaque colour (red, green, blue), each clamped to 0..255; the
 * others are bilinear samples of the picture, alpha included.  The output
 * is always decoded and encoded afresh.
 *
 * Messages: "input/output must not be NULL", "angle must be finite (got %g)",
 * "cannot read input file: %s", "unsupported input format: %s",
 * "cannot decode image: %s (%s)", "out of memory",
 * "failed to write output: %s".
 */
QUILM_API int quilm_angle(const char *input_path, const char *output_path,
                          float degrees, int red, int green, int blue);

#ifdef __cplusplus
}
#endif

#endif /* QUILM_H */
