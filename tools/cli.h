// The quilm command-line tool: the records its units share.
//
//   cli_main.cpp    arguments, help texts
//   cli_batch.cpp   the files of a batch, folders, earlier runs' leftovers
//   cli_file.cpp    one file: which path it takes, the library call or the
//                   tool's own work, the result put in place, the message
//   cli_jpeg.cpp    JPEG segments: metadata kept, edited or stripped; the
//                   size a header declares; the turn in the DCT domain;
//                   the re-encode with the source's tables and sampling
//   cli_jobs.cpp    worker processes, the progress line, the summary
//   cli_signals.cpp temporary files removed when a signal ends the run
//   cli_text.cpp    names shown with their control characters escaped
#ifndef QUILM_CLI_H
#define QUILM_CLI_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "transform.h"

enum cli_command { CMD_ROTATE, CMD_FLIP_H, CMD_FLIP_V, CMD_AUTO_ORIENT, CMD_ANGLE };

// The path a file took.  The first two are failures.
enum cli_what {
    GOT_FAILED,     // the message says why
    GOT_SKIPPED,    // --lossless-only: it would have been re-encoded
    GOT_TAG,        // JPEG turned by its EXIF Orientation value alone
    GOT_DCT,        // JPEG turned in the DCT domain, without loss
    GOT_REENCODED,  // decoded, transformed and encoded afresh
    GOT_COPIED,     // written byte for byte to another file
    GOT_UNCHANGED,  // in place, and the result is the file itself
    GOT_KINDS
};

// Pillow's limit against decompression bombs.
const uint64_t default_max_pixels = 178956970;

struct cli_options {
    cli_command command = CMD_ROTATE;
    int degrees = 0;
    float angle = 0.0f;
    int background[3] = {0, 0, 0};
    bool in_place = false, recursive = false, preserve = false;
    bool quiet = false, verbose = false;
    bool lossless_only = false;
    bool strip = false;      // JPEG results without metadata
    bool re_encode = false;  // exactly the library's result
    uint64_t max_pixels = default_max_pixels;  // 0: no limit
    std::string output_dir;  // empty without -o
    int jobs = 0;            // 0 when not given
};

// One input and where its result goes, as the user named them; "-" is
// standard input or output.
struct cli_task {
    std::string in, out;
};

struct cli_result {
    cli_what what = GOT_FAILED;
    std::string message;  // a failure's or a skip's message, without "quilm: "
};

// cli_batch.cpp: the tasks of a batch (each of `files`, and with -r the
// pictures under each folder among them), and the folders for their
// results made, each failure said and counted in *failed.  Returns "", or
// the usage message for a batch whose tasks would meet.
std::string batch_tasks(const cli_options &opt, const std::vector<std::string> &files,
                        std::vector<cli_task> *tasks, int *failed);
// The extension of a path's last name, with its '.', or "".
std::string extension_of(const std::string &path);
// The folder a path names its last name in: all before its last '/', or
// "." without one, "/" for a name at the root.
std::string folder_of(const char *path);
// Says, one line for each folder the tasks write to, the temporary files
// of ours found there.
void say_stale_temps(const std::vector<cli_task> &tasks);

// cli_file.cpp
cli_result file_run(const cli_options &opt, const cli_task &task);

// cli_jobs.cpp: runs every task in `jobs` processes (1: in this one), shows
// what happens, ends a batch with its summary, and returns the number of
// tasks that failed.
int jobs_run(const cli_options &opt, const std::vector<cli_task> &tasks, int jobs,
             int failed_before, bool batch);

// cli_text.cpp: a name or message as it is shown: printable UTF-8 as it
// is, a backslash as \\, tab, newline and carriage return as \t, \n and
// \r, and every other control character or byte that is not UTF-8 as \xHH.
std::string shown(const std::string &text);
// "quilm: TEXT" on standard error, the text shown as above.
void say(const std::string &text);

// cli_signals.cpp: SIGINT, SIGTERM and SIGHUP remove the temporary file
// this process is writing (and, in the parent, stop the workers and wait
// for them), then end the process by the same signal.
void signals_install();
// In a new worker: it has no workers of its own.
void signals_in_worker();
// The parent's workers, for the signals to reach; a worker is dropped once
// it has been waited for, before its number can name another process.
void signals_add_worker(pid_t pid);
void signals_drop_worker(pid_t pid);
// Signals held off while a temporary file is made or put in place, so that
// none is left behind between the two.
void signals_hold();
void signals_release();
// The temporary file being written, or null; set and cleared while held.
void signals_temp(const char *path);

// cli_jpeg.cpp ------------------------------------------------------------

// The width and height a JPEG (frame header), PNG (IHDR) or BMP header
// declares, read without decoding: true with both, false when the header
// cannot be read.
bool declared_size(const unsigned char *bytes, size_t length, int format, uint64_t *width,
                   uint64_t *height);

// The JPEG turned or mirrored in the DCT domain, exactly: true with the
// whole file in *out (every segment but the scans kept byte for byte),
// false where no exact turn can be made.
bool dct_turn(const unsigned char *bytes, size_t length, quilm::pix_placement placement,
              std::string *out);

// The JPEG decoded as the library decodes it, its pixels placed as asked
// and encoded again with its own quantisation tables and sampling factors
// (turned with the picture where the sides swap), without its metadata.
enum reencode_outcome {
    REENCODE_DONE,     // the new file in *out
    REENCODE_REFUSED,  // the encoder cannot take the source's settings
    REENCODE_FAILED    // *message says why, with `name` for the input
};
reencode_outcome reencode_like_source(const unsigned char *bytes, size_t length, const char *name,
                                      quilm::pix_placement placement, std::string *out,
                                      std::string *message);

// What becomes of a JPEG result's metadata (its APPn and COM segments).
struct meta_plan {
    bool strip = false;     // drop all but the JFIF and Adobe segments
    int orientation = 0;    // 1..8: the EXIF Orientation value to store (and
                            // XMP's tiff:Orientation); 0: as it is
    bool resized = false;   // set the EXIF pixel dimensions to the result's (and
                            // XMP's, where the sides swap)
    quilm::pix_placement thumb = quilm::PIX_AS_IS;  // the turn of the picture, for
                                                    // the thumbnail and the JFIF density
    bool drop_thumb = false;  // the thumbnail cannot follow the picture (an angle)
    bool new_scans = false;   // the result's scans are not the source's: the
                              // pictures a Multi-Picture segment points to
                              // after them are not carried over, nor is it
};

// A JPEG result with the metadata segments of `source` (which may be the
// result itself) in their order, edited by the plan, in place of the
// result's own.  A freshly encoded result keeps its JFIF segment where the
// source has none, and never takes the source's Adobe segment, which
// describes the source's coding; one that is not fresh is its own source
// (`source` is not read).  False when either is no JPEG.
bool jpeg_with_meta(const unsigned char *result, size_t result_length, bool fresh, const unsigned char *source,
                    size_t source_length, const meta_plan &plan, std::string *out);

// The XMP packets of `jpeg` made to say the EXIF Orientation value that
// the file now has, where they can without a change of length.
void xmp_follow_orientation(unsigned char *jpeg, size_t length, int orientation);

// The length of a JPEG's segments before its first scan, with the marker
// that ends them and the scan's own header: all that jpeg_with_meta reads
// of a source (the whole length where the walk fails).
size_t jpeg_header_length(const unsigned char *jpeg, size_t length);

// Whether `jpeg` has APPn or COM segments that --strip would drop.
bool jpeg_has_meta(const unsigned char *jpeg, size_t length);

#endif
