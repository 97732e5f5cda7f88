// The files of a batch: each one named, and with -r the pictures under
// each folder named; the folders for the results; and what the folders
// hold of ours from an earlier run.
#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "cli.h"
#include "formats.h"

namespace {

bool has_image_extension(const char *name)
{
    return quilm::format_from_path(name, quilm::FORMAT_UNKNOWN) != quilm::FORMAT_UNKNOWN;
}

bool is_alnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A temporary file of ours, as the library and the tool name them:
// ".quilm-" and six letters or digits, then an extension or nothing; and
// as earlier releases did, the same after a file's name.
bool is_temp_name(const std::string &name)
{
    for (size_t at = name.find(".quilm-"); at != std::string::npos;
         at = name.find(".quilm-", at + 1)) {
        size_t k = at + 7, end = k + 6;
        while (k < end && k < name.size() && is_alnum(name[k]))
            k++;
        if (k != end)
            continue;
        if (k == name.size())
            return true;
        if (name[k] != '.' || k + 1 == name.size())
            continue;
        for (k++; k < name.size() && is_alnum(name[k]); k++) {
        }
        if (k == name.size())
            return true;
    }
    return false;
}

std::string path_join(const std::string &dir, const std::string &name)
{
    if (dir.empty() || dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

std::string base_name(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The files of the batch: each argument, and with -r the image files under
// each folder argument, sorted by name.  Links are not followed, to files
// or to folders, as find and rsync do not; the output folder, where it
// lies inside, and our temporary files are passed over.  `rel` is where
// the result goes under DIR.
struct found {
    std::string path, rel;
};

struct walk_state {
    std::vector<found> *files;
    int *failed;
    bool skip_known;     // whether there is an output folder to pass over
    dev_t skip_dev;
    ino_t skip_ino;
};

void walk(const std::string &dir, const std::string &rel, walk_state *w)
{
    DIR *d = opendir(dir.c_str());
    if (!d) {
        say("cannot read folder: " + dir + ": " + strerror(errno));
        (*w->failed)++;
        return;
    }
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        std::string path = path_join(dir, name), sub = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (!(w->skip_known && st.st_dev == w->skip_dev && st.st_ino == w->skip_ino))
                walk(path, sub, w);
        } else if (S_ISREG(st.st_mode) && has_image_extension(name.c_str()) &&
                   !is_temp_name(name)) {
            w->files->push_back({path, sub});
        }
    }
}



// Folders for the results, made as needed.  A folder that cannot be made
// is said once; its files then fail to be written.
void make_folders(const std::vector<cli_task> &tasks, int *failed)
{
    std::vector<std::string> dirs;
    for (const cli_task &t : tasks) {
        size_t slash = t.out.find_last_of('/');
        if (slash != std::string::npos && slash != 0)
            dirs.push_back(t.out.substr(0, slash));
    }
    std::sort(dirs.begin(), dirs.end());
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
    for (const std::string &dir : dirs) {
        for (size_t at = 1; at <= dir.size(); at++) {
            if (at < dir.size() && dir[at] != '/')
                continue;
            std::string part = dir.substr(0, at);
            struct stat st;
            if (stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                continue;
            if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
                say("cannot create folder: " + part + ": " + strerror(errno));
                (*failed)++;
                break;
            }
        }
    }
}

struct file_id {
    dev_t dev;
    ino_t ino;
    size_t task;
    bool operator<(const file_id &o) const
    {
        return dev != o.dev ? dev < o.dev : ino != o.ino ? ino < o.ino : task < o.task;
    }
};

// Two tasks that would write one file, or one that writes a file another
// reads, would race with several jobs and depend on the order with one.
// Returns the usage message, or "".
std::string batch_conflict(const std::vector<cli_task> &tasks)
{
    std::vector<file_id> inputs;
    for (size_t k = 0; k < tasks.size(); k++) {
        struct stat st;
        if (stat(tasks[k].in.c_str(), &st) == 0)
            inputs.push_back({st.st_dev, st.st_ino, k});
    }
    std::sort(inputs.begin(), inputs.end());
    for (size_t k = 1; k < inputs.size(); k++)
        if (inputs[k].dev == inputs[k - 1].dev && inputs[k].ino == inputs[k - 1].ino)
            return "file named twice: " + tasks[inputs[k].task].in;
    std::vector<std::string> outs;
    for (const cli_task &t : tasks)
        outs.push_back(t.out);
    std::sort(outs.begin(), outs.end());
    for (size_t k = 1; k < outs.size(); k++)
        if (outs[k] == outs[k - 1])
            return "two results for one file: " + outs[k];
    for (size_t k = 0; k < tasks.size(); k++) {
        struct stat st;
        if (stat(tasks[k].out.c_str(), &st) != 0)
            continue;
        auto at = std::lower_bound(inputs.begin(), inputs.end(), file_id{st.st_dev, st.st_ino, 0});
        for (; at != inputs.end() && at->dev == st.st_dev && at->ino == st.st_ino; ++at)
            if (at->task != k)
                return "result would replace another input: " + tasks[k].out;
    }
    return "";
}

}  // namespace

std::string batch_tasks(const cli_options &opt, const std::vector<std::string> &files,
                        std::vector<cli_task> *tasks, int *failed)
{
    std::vector<found> all;
    walk_state w = {&all, failed, false, 0, 0};
    struct stat out_st;
    if (!opt.output_dir.empty() && stat(opt.output_dir.c_str(), &out_st) == 0) {
        w.skip_known = true;
        w.skip_dev = out_st.st_dev;
        w.skip_ino = out_st.st_ino;
    }
    for (const std::string &f : files) {
        struct stat st;
        if (opt.recursive && stat(f.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            walk(f, "", &w);
        else
            all.push_back({f, base_name(f)});
    }
    for (const found &f : all)
        tasks->push_back({f.path, opt.in_place ? f.path : path_join(opt.output_dir, f.rel)});
    std::string conflict = batch_conflict(*tasks);
    if (conflict.empty() && !opt.output_dir.empty())
        make_folders(*tasks, failed);
    return conflict;
}

// The last part of a path's name after its last '.', where it has one
// that does not start the name.
std::string extension_of(const std::string &path)
{
    std::string name = base_name(path);
    size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
}

std::string folder_of(const char *path)
{
    const char *slash = strrchr(path, '/');
    return !slash ? "." : slash == path ? "/" : std::string(path, (size_t)(slash - path));
}

// The folders the results go to, each said once when it holds temporary
// files of ours from an earlier run: a run ended by SIGKILL or a crash
// leaves them, and only the user can tell whether another run is still at
// work there.
void say_stale_temps(const std::vector<cli_task> &tasks)
{
    std::vector<std::pair<dev_t, ino_t>> seen;
    for (const cli_task &t : tasks) {
        if (t.out == "-")
            continue;
        const std::string dir = folder_of(t.out.c_str());
        struct stat st;
        if (stat(dir.c_str(), &st) != 0)
            continue;
        std::pair<dev_t, ino_t> id(st.st_dev, st.st_ino);
        if (std::find(seen.begin(), seen.end(), id) != seen.end())
            continue;
        seen.push_back(id);
        DIR *d = opendir(dir.c_str());
        if (!d)
            continue;
        std::vector<std::string> names;
        while (struct dirent *e = readdir(d))
            if (is_temp_name(e->d_name))
                names.push_back(e->d_name);
        closedir(d);
        if (names.empty())
            continue;
        std::sort(names.begin(), names.end());
        std::string list;
        for (size_t k = 0; k < names.size() && k < 5; k++)
            list += (k ? ", " : "") + names[k];
        if (names.size() > 5)
            list += ", and " + std::to_string(names.size() - 5) + " more";
        say("temporary files of an earlier run in " + dir + ": " + list);
    }
}
