// Running the files: in this process, or in worker processes that each
// take the next file as they finish one (the library's error text is one
// per process, so workers are processes, not threads).  Only this process
// writes to the terminal: each message is one whole line, the progress
// line is drawn over after it, and a batch ends with a summary.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli.h"

namespace {

struct display {
    const cli_options *opt;
    const std::vector<cli_task> *tasks;
    bool progress;
    size_t done, succeeded;
    int failed;                 // the tasks that failed or were skipped, and
                                // what failed before any task ran
    size_t counts[GOT_KINDS];   // of each path taken
};

const char *what_word(cli_what what)
{
    switch (what) {
    case GOT_SKIPPED: return "skipped";
    case GOT_TAG: return "lossless tag";
    case GOT_DCT: return "lossless DCT";
    case GOT_REENCODED: return "re-encoded";
    case GOT_COPIED: return "copied";
    case GOT_UNCHANGED: return "unchanged";
    default: return "failed";
    }
}

int terminal_width()
{
    struct winsize ws;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    const char *columns = getenv("COLUMNS");
    int n = columns ? atoi(columns) : 0;
    return n > 0 ? n : 80;
}

// Characters, not bytes, of UTF-8 text.
size_t text_width(const std::string &s)
{
    size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

// The last `keep` characters of `s`.
std::string text_tail(const std::string &s, size_t keep)
{
    size_t chars = text_width(s), at = 0;
    while (chars > keep && at < s.size()) {
        at++;
        while (at < s.size() && ((unsigned char)s[at] & 0xC0) == 0x80)
            at++;
        chars--;
    }
    return s.substr(at);
}

// "[12/46] path, 2 failed", the path cut from the left to fit the terminal
// (one column spare, so that the cursor never wraps).
void progress_draw(const display &d, const std::string &path)
{
    char head[64], tail[64];
    snprintf(head, sizeof head, "[%zu/%zu] ", d.done, d.tasks->size());
    snprintf(tail, sizeof tail, ", %d failed", d.failed);
    long room = (long)terminal_width() - 1 - (long)strlen(head) - (long)strlen(tail);
    std::string name = shown(path);
    if (room < 4)
        name.clear();
    else if ((long)text_width(name) > room)
        name = "..." + text_tail(name, (size_t)room - 3);
    fprintf(stderr, "\r\033[K%s%s%s", head, name.c_str(), tail);
    fflush(stderr);
}

void progress_clear(const display &d)
{
    if (d.progress)
        fputs("\r\033[K", stderr);
}

void show_result(display *d, size_t index, const cli_result &r)
{
    const cli_options &opt = *d->opt;
    const cli_task &task = (*d->tasks)[index];
    d->done++;
    d->counts[r.what < GOT_KINDS ? r.what : GOT_FAILED]++;
    bool failed = r.what == GOT_FAILED || r.what == GOT_SKIPPED;
    if (failed)
        d->failed++;
    else
        d->succeeded++;
    if (failed) {
        progress_clear(*d);
        say(r.message);
    } else if (!failed && opt.verbose) {
        progress_clear(*d);
        fflush(stderr);
        FILE *to = task.out == "-" ? stderr : stdout;
        if (task.in == task.out && task.in != "-")
            fprintf(to, "%s: %s\n", shown(task.in).c_str(), what_word(r.what));
        else
            fprintf(to, "%s -> %s: %s\n", shown(task.in).c_str(), shown(task.out).c_str(),
                    what_word(r.what));
        fflush(to);
    }
    if (d->progress)
        progress_draw(*d, task.in);
}

// Reads or writes exactly n bytes; false at the end of the data or on an
// error.
bool move_full(int fd, void *p, size_t n, bool writing)
{
    char *c = (char *)p;
    while (n) {
        ssize_t k = writing ? write(fd, c, n) : read(fd, c, n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        c += k;
        n -= (size_t)k;
    }
    return true;
}

bool read_full(int fd, void *p, size_t n)
{
    return move_full(fd, p, n, false);
}

// A worker's report on one file.
struct report_head {
    int32_t index;
    int32_t what;
    uint32_t length;  // of the message that follows
};

struct worker {
    pid_t pid = -1;
    int fd = -1;      // task numbers to the worker, its reports back
    long task = -1;   // the task it is on, or -1
};

// The worker's loop: a task number in, a report out, until no more come.
[[noreturn]] void worker_main(const cli_options &opt, const std::vector<cli_task> &tasks, int fd)
{
    int32_t index;
    while (read_full(fd, &index, sizeof index)) {
        if (index < 0 || (size_t)index >= tasks.size())
            break;
        cli_result r = file_run(opt, tasks[(size_t)index]);
        std::string record(sizeof(report_head), '\0');
        report_head head = {index, (int32_t)r.what, (uint32_t)r.message.size()};
        memcpy(&record[0], &head, sizeof head);
        record += r.message;
        if (!move_full(fd, &record[0], record.size(), true))
            break;
    }
    _exit(0);
}

// The next task to a worker, or word that there is none.  A worker that
// has gone shows as such when its reports are read.
void worker_give(worker *w, size_t *next, size_t count)
{
    w->task = -1;
    if (*next >= count) {
        shutdown(w->fd, SHUT_WR);
        return;
    }
    int32_t index = (int32_t)*next;
    if (send(w->fd, &index, sizeof index, MSG_NOSIGNAL) == (ssize_t)sizeof index)
        w->task = (long)(*next)++;
}

// A report, or false when the worker has gone.
bool worker_report(worker *w, size_t *index, cli_result *r)
{
    report_head head;
    if (!read_full(w->fd, &head, sizeof head))
        return false;
    r->message.assign(head.length, '\0');
    if (head.length && !read_full(w->fd, &r->message[0], head.length))
        return false;
    *index = (size_t)head.index;
    r->what = (cli_what)head.what;
    return true;
}

std::string worker_end_message(pid_t pid, const std::string &path)
{
    int status = 0;
    waitpid(pid, &status, 0);
    signals_drop_worker(pid);
    char how[64];
    if (WIFSIGNALED(status))
        snprintf(how, sizeof how, "worker killed by signal %d", WTERMSIG(status));
    else
        snprintf(how, sizeof how, "worker stopped");
    return std::string(how) + ": " + path;
}

void run_here(display *d, size_t from)
{
    for (size_t k = from; k < d->tasks->size(); k++)
        show_result(d, k, file_run(*d->opt, (*d->tasks)[k]));
}

void run_in_workers(display *d, int jobs)
{
    const std::vector<cli_task> &tasks = *d->tasks;
    std::vector<worker> workers;
    fflush(stdout);
    fflush(stderr);
    for (int k = 0; k < jobs; k++) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            break;
        // A worker is known to the signal handler from its first moment.
        signals_hold();
        pid_t pid = fork();
        if (pid == 0) {
            signals_in_worker();
            signals_release();
            // Only its own end: a worker holding another's would keep that
            // one from ever seeing the end of its tasks.
            for (const worker &w : workers)
                close(w.fd);
            std::vector<worker>().swap(workers);
            close(sv[0]);
            worker_main(*d->opt, tasks, sv[1]);
        }
        if (pid > 0)
            signals_add_worker(pid);
        signals_release();
        close(sv[1]);
        if (pid < 0) {
            close(sv[0]);
            break;
        }
        worker w;
        w.pid = pid;
        w.fd = sv[0];
        workers.push_back(w);
    }
    size_t next = 0;
    for (worker &w : workers)
        worker_give(&w, &next, tasks.size());
    size_t live = workers.size();
    std::vector<struct pollfd> fds;
    while (live) {
        fds.clear();
        for (const worker &w : workers)
            fds.push_back({w.fd, (short)(w.fd >= 0 ? POLLIN : 0), 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (size_t k = 0; k < workers.size(); k++) {
            worker &w = workers[k];
            if (w.fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            size_t index;
            cli_result r;
            if (worker_report(&w, &index, &r)) {
                show_result(d, index, r);
                worker_give(&w, &next, tasks.size());
                continue;
            }
            // Gone: whatever it was on failed, and the others go on.
            close(w.fd);
            w.fd = -1;
            live--;
            std::string why = worker_end_message(w.pid, w.task >= 0 ? tasks[(size_t)w.task].in : "");
            w.pid = -1;
            if (w.task >= 0) {
                cli_result lost;
                lost.message = why;
                show_result(d, (size_t)w.task, lost);
            }
        }
    }
    // Whatever no worker was left to take, or none could be started for.
    run_here(d, next);
    for (worker &w : workers)
        if (w.pid > 0) {
            waitpid(w.pid, nullptr, 0);
            signals_drop_worker(w.pid);
        }
}

// "44 of 46 done (12 lossless tag, 20 lossless DCT, 12 re-encoded), 1
// skipped, 1 failed": the paths taken that any file took.
std::string summary(const display &d)
{
    static const cli_what kinds[] = {GOT_TAG, GOT_DCT, GOT_REENCODED, GOT_COPIED, GOT_UNCHANGED};
    std::string paths;
    for (cli_what k : kinds)
        if (d.counts[k])
            paths += (paths.empty() ? "" : ", ") + std::to_string(d.counts[k]) + " " + what_word(k);
    std::string s = std::to_string(d.succeeded) + " of " + std::to_string(d.tasks->size()) + " done";
    if (!paths.empty())
        s += " (" + paths + ")";
    if (d.counts[GOT_SKIPPED])
        s += ", " + std::to_string(d.counts[GOT_SKIPPED]) + " skipped";
    return s + ", " + std::to_string(d.failed - (int)d.counts[GOT_SKIPPED]) + " failed";
}

}  // namespace

int jobs_run(const cli_options &opt, const std::vector<cli_task> &tasks, int jobs,
             int failed_before, bool batch)
{
    display d = {&opt, &tasks, false, 0, 0, failed_before, {}};
    d.progress = !opt.quiet && tasks.size() > 1 && isatty(STDERR_FILENO);
    if (jobs > (int)tasks.size())
        jobs = (int)tasks.size();
    if (jobs > 1)
        run_in_workers(&d, jobs);
    else
        run_here(&d, 0);
    progress_clear(d);
    if (batch && !opt.quiet)
        fprintf(stderr, "%s\n", summary(d).c_str());
    return d.failed;
}
