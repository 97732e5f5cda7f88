// quilm: turn and mirror image files from the shell.
//
//   quilm rotate DEGREES IN OUT        quarter turns, counter-clockwise
//   quilm flip-h IN OUT                mirror left-right
//   quilm flip-v IN OUT                mirror top-bottom
//   quilm auto-orient IN OUT           upright by the EXIF Orientation
//   quilm angle DEGREES IN OUT [--background COLOUR]
//
// Several files: --in-place FILE... or --output-dir DIR FILE..., with
// --recursive for folders.  Exit status: 0 when every file succeeded, 1
// when any failed or was skipped, 2 for a usage error; a signal that ends
// the run ends it as the signal does.
#include <errno.h>
#include <math.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cli.h"
#include "formats.h"
#include "quilm.h"

// Two steps, because # quotes its argument unexpanded: STR expands the version macro first and
// STR2 then quotes the number it stands for. STR2 used directly would give the macro's name as
// text.
#define STR2(x) #x
#define STR(x) STR2(x)
#define VERSION STR(QUILM_VERSION_MAJOR) "." STR(QUILM_VERSION_MINOR) "." STR(QUILM_VERSION_PATCH)

namespace {

// Ends with its own newline, since usage_error writes it with fputs, which adds none.
const char usage_line[] =
    "usage: quilm COMMAND [OPTIONS] [DEGREES] (IN OUT | -i FILE... | -o DIR FILE...)\n";

// The defaults named here are plain text, set elsewhere: the one for --jobs comes from cpu_count
// in main, so a change there needs one here.
const char help_text[] =
    "Turn and mirror JPEG, PNG and BMP files.\n"
    "\n"
    "Commands (quilm COMMAND --help tells more):\n"
    "  rotate DEGREES     turn by 90, 180 or 270 degrees counter-clockwise\n"
    "                     (negative: clockwise); lossless for a JPEG where\n"
    "                     it can be\n"
    "  flip-h             mirror left-right (lossless likewise)\n"
    "  flip-v             mirror top-bottom (lossless likewise)\n"
    "  auto-orient        make a JPEG upright by its EXIF Orientation;\n"
    "                     other files are copied unchanged\n"
    "  angle DEGREES      turn by any angle onto a canvas that holds it all\n"
    "\n"
    "Files: IN OUT (either may be - for standard input or output), or\n"
    "  -i, --in-place FILE...       replace each FILE with its result\n"
    "  -o, --output-dir DIR FILE... write each result to DIR by the same name\n"
    "\n"
    "Options:\n"
    "  -r, --recursive      take the image files in folders (.jpg, .jpeg,\n"
    "                       .png, .bmp), keeping the folder tree under DIR\n"
    "  -j, --jobs N         N files at a time in separate processes\n"
    "                       (default for several files: the number of CPUs)\n"
    "  -p, --preserve       give each result its source's modification time\n"
    "  -v, --verbose        say the path each file took: lossless tag,\n"
    "                       lossless DCT, re-encoded, copied or unchanged\n"
    "  -q, --quiet          no progress line and no summary; only failures\n"
    "      --lossless-only  skip a file that would be re-encoded as a JPEG\n"
    "                       (not for angle)\n"
    "      --strip          JPEG results without metadata (EXIF, XMP, ICC,\n"
    "                       IPTC, comments); an Orientation still needed stays\n"
    "      --keep-metadata  keep it (the default)\n"
    "      --re-encode      no DCT-domain turn and no metadata work: exactly\n"
    "                       the library's result\n"
    "      --max-pixels N   refuse to decode a picture of more than N pixels\n"
    "                       (default 178956970; 0: no limit)\n"
    "  -b, --background C   angle: the colour around the turned picture, as\n"
    "                       R,G,B (0..255 each) or #rrggbb (default 0,0,0)\n"
    "  -h, --help           show this help\n"
    "  -V, --version        show the version\n"
    "\n"
    "A JPEG written as a JPEG: the EXIF Orientation value changed where the\n"
    "library does that, else turned in the DCT domain where that is exact,\n"
    "else re-encoded; its metadata kept.  The output format follows OUT's\n"
    "extension (.jpg, .jpeg, .png, .bmp), else the input's.  Every operation\n"
    "but auto-orient works on the stored pixels.\n"
    "Exit status: 0 all done, 1 some file failed or was skipped, 2 usage.\n";

// One row of the command table. takes_degrees tells main that the first argument after the command
// is DEGREES and not a file.
struct command_info {
    const char *name;
    cli_command command;
    bool takes_degrees;
    const char *usage;  // what follows "usage: quilm "
    const char *help;
};

// Left without a full stop or newline at the end: print_command_help may still add an option to
// the list, and closes the sentence itself.
const char files_help[] =
    "Files: IN OUT, -i FILE... or -o DIR FILE...; - is standard input or\n"
    "output.  Options: -r, -j N, -p, -v, -q, --strip, --re-encode,\n"
    "--max-pixels N";

// find_command and the help read this table, but a new row is not enough for a new command. In
// main, a command that takes degrees and is not CMD_ROTATE has them read as a float angle, and the
// checks on --lossless-only and --background test for CMD_ANGLE by value.
const command_info commands[] = {
    {"rotate", CMD_ROTATE, true, "rotate DEGREES [OPTIONS] (IN OUT | -i FILE... | -o DIR FILE...)",
     "Turns each picture by DEGREES (90, 180 or 270, taken modulo 360;\n"
     "negative turns clockwise) counter-clockwise.  A JPEG written as a JPEG\n"
     "is turned losslessly where it can be: by its EXIF Orientation value\n"
     "alone where it carries one, else in the DCT domain where the picture's\n"
     "edges allow it exactly; else, and any other file, it is decoded, turned\n"
     "and encoded afresh (from a JPEG, a JPEG with its tables and sampling).\n"
     "A JPEG keeps its metadata.\n"},
    {"flip-h", CMD_FLIP_H, false, "flip-h [OPTIONS] (IN OUT | -i FILE... | -o DIR FILE...)",
     "Mirrors each picture left-right; losslessly for a JPEG where it can\n"
     "be, as rotate.\n"},
    {"flip-v", CMD_FLIP_V, false, "flip-v [OPTIONS] (IN OUT | -i FILE... | -o DIR FILE...)",
     "Mirrors each picture top-bottom; losslessly for a JPEG where it can\n"
     "be, as rotate.\n"},
    {"auto-orient", CMD_AUTO_ORIENT, false,
     "auto-orient [OPTIONS] (IN OUT | -i FILE... | -o DIR FILE...)",
     "Makes a JPEG whose EXIF Orientation is 2 to 8 upright, with Orientation\n"
     "1: turned in the DCT domain where the picture's edges allow it exactly,\n"
     "else decoded, turned and encoded afresh (a JPEG with the source's\n"
     "tables and sampling, unless OUT says .png or .bmp).  Its metadata is\n"
     "kept, the EXIF and XMP orientation and pixel dimensions set and the\n"
     "thumbnail turned too (or dropped).  Any other file is copied byte for\n"
     "byte; in place, it is left as it is.\n"},
    {"angle", CMD_ANGLE, true,
     "angle DEGREES [OPTIONS] [-b COLOUR] (IN OUT | -i FILE... | -o DIR FILE...)",
     "Turns each picture by any angle about its centre, counter-clockwise\n"
     "for positive DEGREES, onto the smallest canvas that holds all of it.\n"
     "The canvas around the picture takes the background colour:\n"
     "  -b, --background C   R,G,B (0..255 each) or #rrggbb (default 0,0,0)\n"},
};
const size_t command_count = sizeof commands / sizeof commands[0];

// Returns the exit status for a usage error, so that main can report and leave in one statement.
// Main calls it only before jobs_run, so no task has run by then.
int usage_error(const std::string &text)
{
    say(text);
    fputs(usage_line, stderr);
    return 2;
}

// The match is exact: case counts and abbreviations are unknown commands. The pointer leads into
// the static table and stays good for the whole run.
const command_info *find_command(const char *name)
{
    for (size_t k = 0; k < command_count; k++)
        if (strcmp(name, commands[k].name) == 0)
            return &commands[k];
    return nullptr;
}

// The whole string must be one number from lo to hi: end == s refuses an empty string, *end
// refuses a tail as in "90x". On failure *out is left as it was. The bounds must themselves fit an
// int, or the cast would lose bits. Leading blanks and a '+' pass, as strtol skips them; a caller
// that minds must look first.
bool parse_int(const char *s, long lo, long hi, int *out)
{
    char *end;
    // strtol sets errno on overflow but never clears it, so an older error would otherwise refuse
    // a good number.
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno || end == s || *end || v < lo || v > hi)
        return false;
    *out = (int)v;
    return true;
}

// A count of 0 or more, in decimal digits alone.
bool parse_count(const char *s, uint64_t *out)
{
    char *end;
    errno = 0;
    unsigned long long v = strtoull(s, &end, 10);
    // The test of the first character is needed because strtoull takes a sign and wraps: "-1"
    // would come out as 18446744073709551615 with no error.
    if (errno || end == s || *end || s[0] < '0' || s[0] > '9')
        return false;
    *out = v;
    return true;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// R,G,B with each in 0..255, or #rrggbb.
bool parse_background(const char *s, int rgb[3])
{
    // On failure rgb may already hold some of the new values; main then stops with a usage error,
    // so they are not used.
    if (s[0] == '#') {
        // Seven characters exactly, which keeps the highest index below, s[6] for k = 2, inside
        // the string.
        if (strlen(s) != 7)
            return false;
        for (int k = 0; k < 3; k++) {
            int hi = hex_digit(s[1 + 2 * k]), lo = hex_digit(s[2 + 2 * k]);
            if (hi < 0 || lo < 0)
                return false;
            // For "#ff8000" and k = 1 the digits are 8 and 0, giving 8 * 16 + 0 = 128.
            rgb[k] = hi * 16 + lo;
        }
        return true;
    }
    std::string rest = s;
    for (int k = 0; k < 3; k++) {
        size_t comma = rest.find(',');
        // The first two parts must have a comma after them and the third must not: "1,2" fails at
        // k = 1, "1,2,3,4" at k = 2.
        if ((k < 2) != (comma != std::string::npos))
            return false;
        std::string part = rest.substr(0, comma);
        // parse_int would let a leading '+' or space through, so they are refused here.
        if (part.empty() || part[0] == '+' || part[0] == ' ' ||
            !parse_int(part.c_str(), 0, 255, &rgb[k]))
            return false;
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    }
    return true;
}

// An argument that starts with '-' but is a number, such as -90 or -inf.
bool is_number(const char *s)
{
    char *end;
    // strtod sets the rule: -1e3 and -inf count as numbers, while "-i" and a lone "-" convert
    // nothing and leave end at s. Main asks this before it looks for options, so that "rotate -90"
    // needs no "--".
    strtod(s, &end);
    return s[0] == '-' && end != s && *end == 0;
}

int cpu_count()
{
    // The affinity mask comes first because it counts the CPUs this process may run on, which can
    // be fewer than those online. The call fails where the kernel's mask is larger than cpu_set_t,
    // and the online count then serves.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : 1;
}

void print_command_help(const command_info &c)
{
    printf("usage: quilm %s\n\n%s\n%s", c.usage, c.help, files_help);
    // Must agree with main, which refuses --lossless-only for this one command.
    if (c.command != CMD_ANGLE)
        printf(", --lossless-only");
    printf(".\nSee quilm --help for what each option does.\n");
}

}  // namespace

// Works in three stages: the loop reads all arguments, the checks after it compare options with
// each other and with the command, and only then are tasks made and run. Leaving the comparisons
// until after the loop lets options stand before or after the command and the files.
int main(int argc, char **argv)
{
    cli_options opt;
    const command_info *command = nullptr;
    // keep_metadata serves only to catch a clash with --strip or --re-encode, as keeping is the
    // default.
    bool help = false, version = false, options_done = false, keep_metadata = false;
    std::vector<std::string> positional;
    std::vector<std::string> bad_for_command;  // options given that the command may refuse

    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        // A lone "-" has no second character and counts as a file name, for standard input or
        // output. The first argument to pass this test is the command, even after "--".
        if (options_done || a[0] != '-' || a[1] == 0 || is_number(a)) {
            if (!command) {
                command = find_command(a);
                if (!command)
                    return usage_error(std::string("unknown command '") + a + "'");
                opt.command = command->command;
            } else {
                positional.push_back(a);
            }
            continue;
        }
        if (strcmp(a, "--") == 0) {
            options_done = true;
            continue;
        }
        // Long options, with their value after '=' or as the next argument;
        // short ones, alone or run together (-rv, -j8, -oDIR).
        std::string name, value;
        bool has_value = false;
        std::vector<std::string> names;
        if (a[1] == '-') {
            // Split at the first '=', so a value may hold further ones, as a folder name can.
            const char *eq = strchr(a, '=');
            name = eq ? std::string(a, (size_t)(eq - a)) : std::string(a);
            if (eq) {
                value = eq + 1;
                has_value = true;
            }
            names.push_back(name);
        } else {
            // "-rvj8" gives -r, -v and -j with the value "8". The first of j, o or b with text
            // after it takes all that text and ends the run, so a value found here belongs to the
            // last name. In "-rj" nothing follows the j, and the value is the next argument.
            for (const char *c = a + 1; *c; c++) {
                std::string one = std::string("-") + *c;
                names.push_back(one);
                if (strchr("job", *c) && c[1]) {
                    value = c + 1;
                    has_value = true;
                    break;
                }
            }
        }
        for (size_t n = 0; n < names.size(); n++) {
            const std::string &o = names[n];
            bool takes_value = o == "-j" || o == "--jobs" || o == "-o" || o == "--output-dir" ||
                               o == "-b" || o == "--background" || o == "--max-pixels";
            // Catches long options such as "--strip=1". Short ones cannot get here with a stray
            // value, since only j, o and b pick one up.
            if (!takes_value && has_value && n + 1 == names.size() && a[1] == '-')
                return usage_error("option " + o + " takes no value");
            if (takes_value && !has_value) {
                if (n + 1 != names.size() || i + 1 >= argc)
                    return usage_error("option " + o + " needs a value");
                // Moves the outer loop on too, so the value is not read again as an argument. It
                // is taken whatever it looks like: "-o -v" names a folder "-v".
                value = argv[++i];
                has_value = true;
            }
            if (o == "-h" || o == "--help") {
                help = true;
            } else if (o == "-V" || o == "--version") {
                version = true;
            } else if (o == "-i" || o == "--in-place") {
                opt.in_place = true;
            } else if (o == "-r" || o == "--recursive") {
                opt.recursive = true;
            } else if (o == "-p" || o == "--preserve") {
                opt.preserve = true;
            } else if (o == "-q" || o == "--quiet") {
                opt.quiet = true;
            } else if (o == "-v" || o == "--verbose") {
                opt.verbose = true;
            } else if (o == "--lossless-only") {
                opt.lossless_only = true;
                // Noted, not judged: the command may come later on the line.
                bad_for_command.push_back(o);
            } else if (o == "--keep-metadata") {
                keep_metadata = true;
            } else if (o == "--strip") {
                opt.strip = true;
            } else if (o == "--re-encode") {
                opt.re_encode = true;
            } else if (o == "--max-pixels") {
                if (!parse_count(value.c_str(), &opt.max_pixels))
                    return usage_error("bad --max-pixels '" + value + "' (want a number of pixels, 0 for no limit)");
            } else if (o == "-j" || o == "--jobs") {
                // The lower bound of 1 keeps 0 free to mean "not given" when main picks the number
                // of jobs.
                if (!parse_int(value.c_str(), 1, 4096, &opt.jobs))
                    return usage_error("bad number of jobs '" + value + "' (want 1 or more)");
            } else if (o == "-o" || o == "--output-dir") {
                // An empty output_dir means further down that the option was not given, so an
                // empty value must not get through.
                if (value.empty())
                    return usage_error("option " + o + " needs a folder");
                opt.output_dir = value;
            } else if (o == "-b" || o == "--background") {
                if (!parse_background(value.c_str(), opt.background))
                    return usage_error("bad background '" + value +
                                       "' (want R,G,B from 0 to 255, or #rrggbb)");
                bad_for_command.push_back(o);
            } else {
                return usage_error("unknown option '" + o + "'");
            }
        }
    }

    // After the loop, so a bad option is still an error beside --version or --help, but before the
    // checks on command and files, so that both work without them.
    if (version) {
        printf("quilm " VERSION "\n");
        return 0;
    }
    if (help) {
        if (command)
            print_command_help(*command);
        else
            printf("%s\n%s", usage_line, help_text);
        return 0;
    }
    if (!command)
        return usage_error("no command given");
    for (const std::string &o : bad_for_command) {
        bool applies = o == "--lossless-only" ? opt.command != CMD_ANGLE : opt.command == CMD_ANGLE;
        if (!applies)
            return usage_error("option " + o + " does not apply to " + command->name);
    }
    if (opt.quiet && opt.verbose)
        return usage_error("give --quiet or --verbose, not both");
    // The flags add up as 0 or 1 each, so a sum above 1 means a clash. With all three given, the
    // message names --strip and --re-encode.
    if (opt.strip + opt.re_encode + keep_metadata > 1)
        return usage_error(opt.strip && opt.re_encode ? "give --strip or --re-encode, not both"
                           : opt.strip ? "give --strip or --keep-metadata, not both"
                                       : "give --re-encode or --keep-metadata, not both");

    size_t first_file = 0;
    if (command->takes_degrees) {
        if (positional.empty())
            return usage_error(std::string(command->name) + " needs DEGREES");
        const char *d = positional[0].c_str();
        if (opt.command == CMD_ROTATE) {
            // The whole range of int. The lowest value is written as a difference because
            // 2147483648 would not fit a 32-bit long before the minus applied.
            if (!parse_int(d, -2147483647L - 1, 2147483647L, &opt.degrees))
                return usage_error("bad DEGREES '" + positional[0] + "'");
            // % keeps the sign of the left side, hence the added 360: -90 gives -90, then 270, and
            // 450 gives 90. Turns of 0 and 360 come out as 0 and are refused. opt.degrees keeps
            // the number as typed.
            int n = ((opt.degrees % 360) + 360) % 360;
            if (n != 90 && n != 180 && n != 270)
                return usage_error("degrees must be 90, 180 or 270 (got " + positional[0] + ")");
        } else {
            char *end;
            opt.angle = strtof(d, &end);
            if (end == d || *end)
                return usage_error("bad DEGREES '" + positional[0] + "'");
            // strtof accepts "inf" and "nan" and returns infinity for a number too large, such as
            // 1e50, so they are all caught here.
            if (!isfinite(opt.angle))
                return usage_error("angle must be finite (got " + positional[0] + ")");
        }
        first_file = 1;
    }
    std::vector<std::string> files(positional.begin() + (long)first_file, positional.end());

    bool batch = opt.in_place || !opt.output_dir.empty();
    if (opt.in_place && !opt.output_dir.empty())
        return usage_error("give --in-place or --output-dir, not both");
    if (opt.recursive && !batch)
        return usage_error("--recursive needs --in-place or --output-dir");
    if (batch && files.empty())
        return usage_error(std::string(opt.in_place ? "--in-place" : "--output-dir") +
                           " needs at least one FILE");
    if (!batch && files.size() != 2)
        return usage_error("give IN and OUT, --in-place FILE... or --output-dir DIR FILE...");
    // Only an extension that names no known format is refused. An OUT with no extension passes,
    // since the format then follows the input's.
    if (!batch && files[1] != "-" &&
        quilm::format_from_path(files[1].c_str(), quilm::FORMAT_UNKNOWN) == quilm::FORMAT_UNKNOWN &&
        !extension_of(files[1]).empty())
        return usage_error("unknown output extension '" + extension_of(files[1]) +
                           "' (want .jpg, .jpeg, .png or .bmp)");
    // In a batch, a file really called "-" can still be given as "./-", as only the bare name is
    // matched.
    for (const std::string &f : files)
        if (f == "-" && (batch || opt.preserve))
            return usage_error(batch ? "- names standard input or output only with IN OUT"
                                     : "--preserve needs files, not -");

    std::vector<cli_task> tasks;
    // Counts what batch_tasks could not turn into tasks. jobs_run starts its own count from it, so
    // these files show in the summary and the exit status.
    int failed = 0;
    if (!batch) {
        tasks.push_back({files[0], files[1]});
    } else {
        std::string conflict = batch_tasks(opt, files, &tasks, &failed);
        if (!conflict.empty())
            return usage_error(conflict);
    }
    say_stale_temps(tasks);
    // Before jobs_run, which makes each worker it forks known to the signal handler.
    signals_install();
    // An explicit --jobs wins. jobs_run lowers the number to that of the tasks and forks only for
    // 2 or more, so IN OUT with -j 8 still runs in this process.
    int jobs = opt.jobs ? opt.jobs : batch ? cpu_count() : 1;
    failed = jobs_run(opt, tasks, jobs, failed, batch);
    // The count itself would not do as exit status: only its low 8 bits reach the parent, and 256
    // failures would read as success.
    return failed ? 1 : 0;
}
