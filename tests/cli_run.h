// Running the command-line tool from its tests.
#ifndef QUILM_TEST_CLI_RUN_H
#define QUILM_TEST_CLI_RUN_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace cli {

struct outcome {
    int status;  // exit status, or -1 when killed
    std::string out, err;
};

struct run_with {
    std::string stdin_file;  // standard input from this file; else empty
    uid_t uid = 0;           // when non-zero (and running as root), run as this user
};

// The tool with `args`; standard output and error kept apart.
outcome quilm(const std::vector<std::string> &args, const run_with &how = run_with());

// The tool started with `args` and left running, in a process group of
// its own (so that a signal can reach it as a terminal's would), its
// output thrown away; the caller waits for it.
pid_t spawn(const std::vector<std::string> &args);

// The tool on a terminal of `columns` (its name there "quilm"): what it
// drew, and its exit status in *status where that is not null.
std::string on_terminal(const std::vector<std::string> &args, int columns,
                        int *status = nullptr);

// Whether every folder above `path` lets other users through, as running
// as another user needs.
bool others_reach(const std::string &path);

// The lines of `text`, sorted.
std::vector<std::string> sorted_lines(const std::string &text);

// Standard error without the summary line that ends a batch.
std::string messages(const std::string &err);
// The summary line that ends a batch's standard error, or "".
std::string summary(const std::string &err);

bool starts_with(const std::string &s, const std::string &prefix);
std::string read_text(int fd);

// Modification time in nanoseconds, inode; -1 when missing.
long long mtime_ns(const std::string &path);
long long inode(const std::string &path);
// Sets both times of `path` to `ns` nanoseconds after the epoch.
void set_times(const std::string &path, long long ns);

}  // namespace cli

#endif
