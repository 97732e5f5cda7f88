/*
 * quilm: turn and mirror image files from the shell.
 *
 *   quilm rotate DEGREES IN OUT        quarter turns, counter-clockwise
 *   quilm flip-h IN OUT                mirror left-right
 *   quilm flip-v IN OUT                mirror top-bottom
 *   quilm auto-orient IN OUT           upright by the EXIF Orientation
 *   quilm angle DEGREES IN OUT [--background R,G,B]
 *
 * With --in-place every FILE is replaced by its result.  Exit status: 0 when
 * every file succeeded, 1 when any failed, 2 for a usage error.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "quilm.h"

/* Two steps are needed because # stringizes its argument unexpanded: STR2(QUILM_VERSION_MAJOR)
   alone would give the macro's name, while STR expands it to its value first. */
#define STR2(x) #x
#define STR(x) STR2(x)
#define VERSION STR(QUILM_VERSION_MAJOR) "." STR(QUILM_VERSION_MINOR) "." STR(QUILM_VERSION_PATCH)

static const char usage_line[] =
    "usage: quilm COMMAND [OPTIONS] [DEGREES] (IN OUT | --in-place FILE...)\n";

static const char help_text[] =
    "Turn and mirror JPEG, PNG and BMP files.\n"
    "\n"
    "Commands:\n"
    "  rotate DEGREES IN OUT    turn by 90, 180 or 270 degrees counter-clockwise\n"
    "                           (negative: clockwise); lossless for JPEG to JPEG\n"
    "                           with an EXIF Orientation\n"
    "  flip-h IN OUT            mirror left-right (lossless likewise)\n"
    "  flip-v IN OUT            mirror top-bottom (lossless likewise)\n"
    "  auto-orient IN OUT       make a JPEG upright by its EXIF Orientation;\n"
    "                           other files are copied unchanged\n"
    "  angle DEGREES IN OUT     turn by any angle onto a canvas that holds it all\n"
    "\n"
    "Options:\n"
    "  -i, --in-place           replace each FILE with its result\n"
    "  -b, --background R,G,B   colour around a picture turned by angle (0,0,0)\n"
    "  -h, --help               show this help\n"
    "  -V, --version            show the version\n"
    "\n"
    "The output format follows OUT's extension (.jpg, .jpeg, .png, .bmp),\n"
    "else the input's.  Exit status: 0 all done, 1 some file failed, 2 usage.\n";

enum command { ROTATE, FLIP_H, FLIP_V, AUTO_ORIENT, ANGLE };

/* Adding a command takes a row here, a value in the enum and a case in run(). takes_degrees makes
   main() read the first argument after the command as DEGREES, not as a file. */
static const struct {
    const char *name;
    enum command command;
    int takes_degrees;
} commands[] = {
    {"rotate", ROTATE, 1}, {"flip-h", FLIP_H, 0}, {"flip-v", FLIP_V, 0},
    {"auto-orient", AUTO_ORIENT, 0}, {"angle", ANGLE, 1},
};

/* degrees is set only for ROTATE and angle only for ANGLE. background is accepted with every
   command, but run() passes it on only for ANGLE. */
struct job {
    enum command command;
    int degrees;
    float angle;
    int background[3];
};

/* fmt must hold exactly one %s, which detail fills; a message without a detail is passed as detail
   with the format "%s". Returns 2 so that main() can return the call itself. */
static int usage_error(const char *fmt, const char *detail)
{
    fprintf(stderr, "quilm: ");
    fprintf(stderr, fmt, detail);
    fprintf(stderr, "\n%s", usage_line);
    return 2;
}

/* Returns 1 and sets *out only if the whole string is a decimal number that fits 32 bits; "12x"
   fails because *end is 'x'. */
static int parse_int(const char *s, int *out)
{
    char *end;
    /* strtol reports overflow only through errno and leaves it alone on success, so an old value
       must be cleared first. */
    errno = 0;
    long v = strtol(s, &end, 10);
    /* The range test matters where long is wider than int: there 3000000000 parses without an
       error but would not survive the cast. */
    if (errno || end == s || *end || v < -2147483647L - 1 || v > 2147483647L)
        return 0;
    *out = (int)v;
    return 1;
}

static int parse_background(const char *s, int rgb[3])
{
    /* The text is cut at its commas, so this works on a copy and leaves argv whole for the error
       message. */
    char buf[64];
    if (strlen(s) >= sizeof buf)
        return 0;
    strcpy(buf, s);
    char *parts[3];
    char *rest = buf;
    for (int k = 0; k < 3; k++) {
        parts[k] = rest;
        char *comma = strchr(rest, ',');
        /* The first two parts must be followed by a comma and the third must not. "10,20" fails at
           k = 1, and "1,2,3,4" at k = 2. */
        if ((k < 2) != (comma != NULL))
            return 0;
        if (comma) {
            *comma = 0;
            rest = comma + 1;
        }
        if (!parse_int(parts[k], &rgb[k]))
            return 0;
    }
    return 1;
}

/* An argument that starts with '-' but is a number, such as -90. */
static int is_number(const char *s)
{
    return s[0] == '-' && ((s[1] >= '0' && s[1] <= '9') || s[1] == '.');
}

/* Returns nonzero on success, as main() expects. The 0 after the switch makes a command without a
   case count as a failed file. */
static int run(const struct job *job, const char *in, const char *out)
{
    switch (job->command) {
    case ROTATE: return quilm_fixed(in, out, job->degrees);
    case FLIP_H: return quilm_flip_h(in, out);
    case FLIP_V: return quilm_flip_v(in, out);
    case AUTO_ORIENT: return quilm_auto_orient(in, out);
    case ANGLE:
        return quilm_angle(in, out, job->angle, job->background[0], job->background[1],
                           job->background[2]);
    }
    return 0;
}

int main(int argc, char **argv)
{
    /* ROTATE is only a placeholder: a run without a command ends in a usage error before job is
       used. */
    struct job job = {ROTATE, 0, 0.0f, {0, 0, 0}};
    const char *command_name = NULL;
    int takes_degrees = 0, in_place = 0, options_done = 0;
    /* No more than argc - 1 arguments can land here, so npos needs no bounds check. The minimum of
       1 avoids an array of length zero. */
    char *positional[argc > 1 ? argc : 1];
    int npos = 0;

    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        /* Options may stand before or after the command. A lone "-", a negative number and
           whatever follows "--" count as positional; the first of these is the command. */
        if (options_done || a[0] != '-' || a[1] == 0 || is_number(a)) {
            if (!command_name) {
                size_t k;
                for (k = 0; k < sizeof commands / sizeof commands[0]; k++)
                    if (strcmp(a, commands[k].name) == 0)
                        break;
                if (k == sizeof commands / sizeof commands[0])
                    return usage_error("unknown command '%s'", a);
                command_name = a;
                job.command = commands[k].command;
                takes_degrees = commands[k].takes_degrees;
            } else {
                positional[npos++] = argv[i];
            }
        } else if (strcmp(a, "--") == 0) {
            options_done = 1;
        } else if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
            printf("%s\n%s", usage_line, help_text);
            return 0;
        } else if (strcmp(a, "-V") == 0 || strcmp(a, "--version") == 0) {
            printf("quilm " VERSION "\n");
            return 0;
        } else if (strcmp(a, "-i") == 0 || strcmp(a, "--in-place") == 0) {
            in_place = 1;
        } else if (strcmp(a, "-b") == 0 || strcmp(a, "--background") == 0 ||
                   strncmp(a, "--background=", 13) == 0) {
            /* "--background" is 12 characters long, so '=' sits at index 12 and the value starts
               at 13. For "-b" the test of a[1] fails first, so a[12] is not read past its end. */
            const char *value = a[1] == '-' && a[12] == '=' ? a + 13 : NULL;
            if (!value) {
                if (i + 1 >= argc)
                    return usage_error("%s needs R,G,B", a);
                /* The next argument is taken whatever it starts with, and the extra step of i
                   keeps the loop from reading it again. */
                value = argv[++i];
            }
            if (!parse_background(value, job.background))
                return usage_error("bad background '%s' (want R,G,B)", value);
        } else {
            return usage_error("unknown option '%s'", a);
        }
    }
    if (!command_name)
        return usage_error("%s", "no command given");

    int first_file = 0;
    if (takes_degrees) {
        if (npos < 1)
            return usage_error("%s needs DEGREES", command_name);
        /* rotate takes whole numbers only, so "90.5" is a usage error here, while angle accepts
           fractions. */
        if (job.command == ROTATE && !parse_int(positional[0], &job.degrees))
            return usage_error("bad DEGREES '%s'", positional[0]);
        if (job.command == ANGLE) {
            char *end;
            job.angle = strtof(positional[0], &end);
            if (end == positional[0] || *end)
                return usage_error("bad DEGREES '%s'", positional[0]);
        }
        first_file = 1;
    }
    /* For "rotate 90 a.png b.png" npos is 3 and first_file is 1, which leaves the two files IN and
       OUT. */
    int nfiles = npos - first_file;
    char **files = positional + first_file;
    if (in_place ? nfiles < 1 : nfiles != 2)
        return usage_error("%s", in_place ? "--in-place needs at least one FILE"
                                          : "give IN and OUT, or --in-place FILE...");

    int count = in_place ? nfiles : 1, failed = 0;
    /* The counter appears only for several files, which means --in-place, and only on a terminal,
       so that a redirected stderr gets no escape sequences. */
    int progress = count > 1 && isatty(STDERR_FILENO);
    for (int k = 0; k < count; k++) {
        const char *in = files[k], *out = in_place ? files[k] : files[1];
        if (progress)
            fprintf(stderr, "\r\033[K[%d/%d] %s", k + 1, count, in);
        /* A failure does not stop the loop: the remaining files are still processed, and the exit
           status becomes 1 at the end. */
        if (!run(&job, in, out)) {
            failed++;
            /* With progress on, "\r\033[K" goes back to the line's start and erases it, so the
               error replaces the counter, which was printed without a newline. */
            fprintf(stderr, "%squilm: %s: %s\n", progress ? "\r\033[K" : "", in, quilm_last_error());
        }
    }
    if (progress)
        fprintf(stderr, "\r\033[K%d of %d done%s\n", count - failed, count,
                failed ? ", some failed" : "");
    return failed ? 1 : 0;
}
