// The quilm command-line tool: the records its units share.
//
//   cli_main.cpp   arguments, help texts, the list of files
//   cli_file.cpp   one file: the library call, its message and reason,
//                  metadata kept, times kept, standard input and output
//   cli_jpeg.cpp   what the library will do with a file, JPEG segments
//   cli_jobs.cpp   worker processes, the progress line, the summary
#ifndef QUILM_CLI_H
#define QUILM_CLI_H

#include <stddef.h>

#include <string>
#include <vector>

enum cli_command { CMD_ROTATE, CMD_FLIP_H, CMD_FLIP_V, CMD_AUTO_ORIENT, CMD_ANGLE };

// What a file got.  The first two are failures.
enum cli_what {
    GOT_FAILED,     // the message says why
    GOT_SKIPPED,    // --lossless-only: it would have been re-encoded
    GOT_LOSSLESS,   // JPEG turned by its EXIF Orientation value alone
    GOT_REENCODED,  // decoded, transformed and encoded afresh
    GOT_COPIED,     // written byte for byte to another file
    GOT_UNCHANGED   // in place, and the result is the file itself
};

struct cli_options {
    cli_command command = CMD_ROTATE;
    int degrees = 0;
    float angle = 0.0f;
    int background[3] = {0, 0, 0};
    bool in_place = false, recursive = false, preserve = false;
    bool quiet = false, verbose = false;
    bool lossless_only = false, keep_metadata = false;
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

// cli_file.cpp
cli_result file_run(const cli_options &opt, const cli_task &task);

// cli_jobs.cpp: runs every task in `jobs` processes (1: in this one), shows
// what happens, and returns the number of tasks that failed.
int jobs_run(const cli_options &opt, const std::vector<cli_task> &tasks, int jobs,
             int failed_before);

// cli_jpeg.cpp
enum plan { PLAN_LOSSLESS, PLAN_REENCODE, PLAN_COPY };

// What the library will do with a readable input of a known format.
plan plan_for(cli_command command, const unsigned char *bytes, size_t length,
              int out_format);

// The metadata --keep-metadata carries over: the first EXIF APP1 segment,
// Orientation set to 1, and the APP2 ICC_PROFILE segments in order, each
// whole from its marker on.
struct jpeg_metadata {
    std::string exif;
    std::vector<std::string> icc;
};
jpeg_metadata jpeg_metadata_of(const unsigned char *bytes, size_t length);
// The freshly encoded JPEG with the metadata put after its JFIF APP0
// segment (or after its start marker when there is none); false if it is
// no JPEG.
bool jpeg_with_metadata(const std::string &fresh, const jpeg_metadata &meta,
                        std::string *out);

#endif
