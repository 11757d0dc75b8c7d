#include "posixstring_p.h"
#include "toolorigin_p.h"

#include <climits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace zev::native {
namespace {

std::wstring described(const std::string &path, const char *reason)
{
    return fromUtf8(path + ": " + reason);
}

// Root's alone: owned by root and closed to group and others. An access
// list cannot open it further: a named entry is bounded by the mask, which
// the group bits show.
bool closedToOthers(const struct stat &st)
{
    return st.st_uid == 0 && (st.st_mode & 022) == 0;
}

} // namespace

// The folder: root's alone. The folders above, up to "/": root's, no link,
// and either closed to others or sticky (as /tmp), where nobody else may
// rename or remove root's entry below. Then nobody but root can put another
// program at the folder's path, nor change the one that lies there.
bool folderChangeableByOthers(const std::wstring &folder, std::wstring &why)
{
    std::string path = toUtf8(folder);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.empty() || path[0] != '/') {
        why = described(path, "not an absolute path");
        return true;
    }
    for (bool first = true;; first = false) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            why = described(path, "cannot be examined");
            return true;
        }
        if (!S_ISDIR(st.st_mode)) {
            why = described(path, S_ISLNK(st.st_mode) ? "a link" : "not a folder");
            return true;
        }
        if (st.st_uid != 0) {
            why = described(path, "belongs to another account than root");
            return true;
        }
        if ((st.st_mode & 022) != 0 && (first || !(st.st_mode & S_ISVTX))) {
            why = described(path, "other accounts may write it");
            return true;
        }
        if (path == "/")
            return false;
        const std::size_t cut = path.find_last_of('/');
        path = cut == 0 ? std::string("/") : path.substr(0, cut);
    }
}

bool programChangeableByOthers(const std::wstring &program, std::wstring &why)
{
    const std::string path = toUtf8(program);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = described(path, "not a regular file");
        return true;
    }
    if (!closedToOthers(st)) {
        why = described(path, "other accounts than root own or may write it");
        return true;
    }
    const std::size_t cut = path.find_last_of('/');
    return cut == std::string::npos ||
           folderChangeableByOthers(fromUtf8(cut == 0 ? std::string("/") : path.substr(0, cut)),
                                    why);
}

// Root checks the program it runs from, found through the kernel's own link
// to it (not argv[0]), and that the file at that path is still the one it
// runs.
bool elevatedFromChangeableOrigin(std::wstring &why)
{
    if (::geteuid() != 0)
        return false;
    char buffer[PATH_MAX + 1];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (length <= 0 || length >= PATH_MAX) {
        why = L"own path unknown";
        return true;
    }
    const std::string program(buffer, std::size_t(length));
    struct stat running {}, there {};
    if (::stat("/proc/self/exe", &running) != 0 || ::lstat(program.c_str(), &there) != 0 ||
        running.st_dev != there.st_dev || running.st_ino != there.st_ino) {
        why = described(program, "no longer the program that runs");
        return true;
    }
    return programChangeableByOthers(fromUtf8(program), why);
}

} // namespace zev::native
