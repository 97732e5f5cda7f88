// SIGINT, SIGTERM and SIGHUP during a run: no temporary file is left
// behind, and the run ends by the signal, as the shell expects.  Each
// process writes at most one temporary file at a time and knows its name;
// the parent, which a signal may reach alone (kill PID), passes it on to
// its workers and waits until they have gone.  Everything the handler does
// is safe in a handler: unlink, kill, waitpid, sigaction, sigprocmask,
// raise.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli.h"

namespace {

const int caught[] = {SIGINT, SIGTERM, SIGHUP};

const char *volatile temp_path;
volatile sig_atomic_t is_worker;
pid_t *workers;  // grown and read only while the signals are held
volatile sig_atomic_t worker_count;
size_t worker_room;

sigset_t caught_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : caught)
        sigaddset(&set, sig);
    return set;
}

void on_signal(int sig)
{
    const int saved = errno;
    const char *t = temp_path;
    if (t)
        unlink(t);
    if (!is_worker) {
        for (sig_atomic_t k = 0; k < worker_count; k++)
            kill(workers[k], sig);
        for (sig_atomic_t k = 0; k < worker_count; k++)
            while (waitpid(workers[k], nullptr, 0) < 0 && errno == EINTR) {
            }
    }
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    errno = saved;  // not reached: the default action ends the process
}

}  // namespace

void signals_install()
{
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sa.sa_mask = caught_set();  // one handler at a time
    for (int sig : caught) {
        // A signal the run was started to ignore (nohup) stays ignored.
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &sa, nullptr);
    }
}

void signals_in_worker()
{
    is_worker = 1;
    worker_count = 0;
}

void signals_add_worker(pid_t pid)
{
    signals_hold();
    if ((size_t)worker_count == worker_room) {
        size_t room = worker_room ? 2 * worker_room : 16;
        pid_t *grown = (pid_t *)realloc(workers, room * sizeof *workers);
        if (grown) {
            workers = grown;
            worker_room = room;
        }
    }
    if ((size_t)worker_count < worker_room)
        workers[worker_count++] = pid;
    signals_release();
}

void signals_drop_worker(pid_t pid)
{
    signals_hold();
    for (sig_atomic_t k = 0; k < worker_count; k++)
        if (workers[k] == pid) {
            workers[k] = workers[worker_count - 1];
            worker_count = worker_count - 1;
            break;
        }
    signals_release();
}

void signals_hold()
{
    sigset_t set = caught_set();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

void signals_release()
{
    sigset_t set = caught_set();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void signals_temp(const char *path)
{
    temp_path = path;
}
