/*
 * Runs the command-line tool as a child process and gives tests its exit status and output, along
 * with helpers to split that output and to read or set file times. A run goes through fork and
 * exec, over two pipes or a pseudo-terminal, and the parent reads to the end before it waits for
 * the child. The background variant returns a pid at once and leaves the waiting to its caller.
 * The one piece of shared state is the path of a copied tool, made on first need and removed at
 * exit.
 */
#include "cli_run.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdlib.h>

#include <algorithm>
#include <sstream>

namespace cli {

// Takes ownership of fd and closes it. A read error ends the loop just as end of file does, and
// what came before it is kept.
std::string read_text(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, (size_t)n);
    close(fd);
    return s;
}

// A copy of file `from` at `to` with mode 0755; false when it fails.
static bool copy_file(const char *from, const std::string &to)
{
    int in = open(from, O_RDONLY), out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
    bool ok = in >= 0 && out >= 0;
    char buf[65536];
    ssize_t n;
    while (ok && (n = read(in, buf, sizeof buf)) > 0)
        ok = write(out, buf, (size_t)n) == n;
    if (in >= 0)
        close(in);
    // The result of close counts too, since a write error may show up only there.
    if (out >= 0)
        ok = close(out) == 0 && ok;
    // The mode given to open is cut down by the umask, so it is set again here.
    return ok && chmod(to.c_str(), 0755) == 0;
}

// The build folder may be closed to other users (a checkout under a
// private folder), so another user runs a copy of the tool in a folder of
// its own under the scratch area; it goes when the tests end.
static std::string tool_copy_dir;

static void remove_tool_copy()
{
    unlink((tool_copy_dir + "/quilm").c_str());
    rmdir(tool_copy_dir.c_str());
}

static const std::string &tool_for_others()
{
    // The folder name is stored only once the copy is complete, so later calls reuse it and the
    // exit handler is registered once. After a failure it stays empty and the next call tries
    // again.
    if (tool_copy_dir.empty()) {
        const char *base = getenv("TMPDIR");
        std::string t = std::string(base && *base ? base : "/tmp") + "/quilm-tool-XXXXXX";
        // mkdtemp fills in the X's in place and makes the folder with mode 0700, so it has to be
        // opened up before another user can enter.
        if (mkdtemp(&t[0]) && chmod(t.c_str(), 0755) == 0 &&
            copy_file(QUILM_TOOL_PATH, t + "/quilm")) {
            tool_copy_dir = t;
            atexit(remove_tool_copy);
        }
    }
    return tool_copy_dir;
}

outcome quilm(const std::vector<std::string> &args, const run_with &how)
{
    // Another user runs the copy.
    std::string tool = QUILM_TOOL_PATH;
    if (how.uid)
        tool = tool_for_others() + "/quilm";
    int out[2], err[2];
    // A status of -1 stands for a run with no exit code: the pipes could not be made, or a signal
    // ended the tool.
    outcome o = {-1, "", ""};
    if (pipe(out) != 0 || pipe(err) != 0)
        return o;
    std::vector<char *> argv = {const_cast<char *>(tool.c_str())};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        // Opened before the user changes, so the input file needs to be readable by the caller
        // only.
        int in = open(how.stdin_file.empty() ? "/dev/null" : how.stdin_file.c_str(), O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0)
            _exit(126);
        // The order matters: once setuid has given up root, the groups could no longer be changed.
        // The uid serves as the group id as well.
        if (how.uid && (setgroups(0, nullptr) != 0 || setgid(how.uid) != 0 || setuid(how.uid) != 0))
            _exit(126);
        execv(tool.c_str(), argv.data());
        _exit(127);
    }
    // While the parent held a write end, its own reads would never see end of file.
    close(out[1]);
    close(err[1]);
    // Both pipes drained as data comes, so that the tool never waits on a
    // full one.
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *into[2] = {&o.out, &o.err};
    int open_count = 2;
    while (open_count > 0 && poll(fds, 2, -1) > 0) {
        for (int k = 0; k < 2; k++) {
            // A closed pipe is marked with fd -1, which poll ignores. Testing for any event also
            // catches a hang-up without data, where read returns 0 and the pipe is retired.
            if (fds[k].fd < 0 || !fds[k].revents)
                continue;
            char buf[65536];
            ssize_t n = read(fds[k].fd, buf, sizeof buf);
            if (n > 0) {
                into[k]->append(buf, (size_t)n);
            } else {
                close(fds[k].fd);
                fds[k].fd = -1;
                open_count--;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
}

// Standard output and error arrive mixed in one string, as both are the same terminal.
std::string on_terminal(const std::vector<std::string> &args, int columns, int *status)
{
    struct winsize ws = {};
    ws.ws_row = 24;
    ws.ws_col = (unsigned short)columns;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
        std::vector<char *> argv = {const_cast<char *>("quilm")};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(QUILM_TOOL_PATH, argv.data());
        _exit(127);
    }
    // On Linux, reading the master fails with EIO once the child's side is closed, which read_text
    // takes as the end.
    std::string seen = read_text(master);
    int st = 0;
    waitpid(pid, &st, 0);
    if (status)
        *status = WEXITSTATUS(st);
    return seen;
}

pid_t spawn(const std::vector<std::string> &args)
{
    std::vector<char *> argv = {const_cast<char *>(QUILM_TOOL_PATH)};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // With a process group of its own, the child can be signalled together with whatever it
        // starts.
        setpgid(0, 0);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execv(QUILM_TOOL_PATH, argv.data());
        _exit(127);
    }
    if (pid > 0)
        setpgid(pid, pid);  // either side may come first
    return pid;
}

bool others_reach(const std::string &path)
{
    // Checks the parent folders only: for "/a/b/c" it tests "/a" and "/a/b", not the last part.
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        struct stat st;
        if (stat(path.substr(0, at).c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
            return false;
    }
    return true;
}

std::vector<std::string> sorted_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// "N of M done..." as the last line.
static size_t summary_at(const std::string &err)
{
    if (err.empty() || err.back() != '\n')
        return std::string::npos;
    // Starts the search before the final newline. In "quilm: x\n3 of 4 done\n" (21 characters) it
    // finds the newline at 8, so the last line begins at 9.
    size_t at = err.rfind('\n', err.size() - 2);
    at = at == std::string::npos ? 0 : at + 1;
    return err.find(" done", at) != std::string::npos && err.compare(at, 7, "quilm: ") != 0
               ? at
               : std::string::npos;
}

std::string messages(const std::string &err)
{
    size_t at = summary_at(err);
    return at == std::string::npos ? err : err.substr(0, at);
}

std::string summary(const std::string &err)
{
    size_t at = summary_at(err);
    // Drops the final newline: with a start of 9 in 21 characters, 11 remain, "3 of 4 done".
    return at == std::string::npos ? "" : err.substr(at, err.size() - at - 1);
}

bool starts_with(const std::string &s, const std::string &prefix)
{
    // Searching backwards from 0 can match at the start only, so the rest of the string is not
    // scanned.
    return s.rfind(prefix, 0) == 0;
}

long long mtime_ns(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return -1;
    return (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

long long inode(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_ino : -1;
}

// Sets access and modification time alike, in the unit mtime_ns returns: 1500000000 becomes 1 s
// and 500000000 ns.
void set_times(const std::string &path, long long ns)
{
    struct timespec t[2];
    t[0].tv_sec = t[1].tv_sec = (time_t)(ns / 1000000000LL);
    t[0].tv_nsec = t[1].tv_nsec = (long)(ns % 1000000000LL);
    utimensat(AT_FDCWD, path.c_str(), t, 0);
}

}  // namespace cli
