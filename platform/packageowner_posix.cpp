#include "packageowner_p.h"
#include "posixstring_p.h"

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <limits.h>
#include <memory>
#include <vector>

namespace zev::native {

namespace {

// Whether the file list `listPath` (one installed path a line) names one
// of `paths`.
bool listNames(const std::string &listPath, const std::vector<std::string> &paths)
{
    std::ifstream list(listPath);
    std::string line;
    while (std::getline(list, line)) {
        for (const std::string &path : paths) {
            if (line == path)
                return true;
        }
    }
    return false;
}

} // namespace

std::wstring owningPackage(const std::wstring &path)
{
    const char *admin = std::getenv("DPKG_ADMINDIR");
    const std::string info = std::string(admin && admin[0] ? admin : "/var/lib/dpkg") + "/info";
    std::vector<std::string> paths{toUtf8(path)};
    // dpkg names the path as the package laid it out; the program may have
    // been reached through a link above it.
    char resolved[PATH_MAX];
    if (::realpath(paths.front().c_str(), resolved) && paths.front() != resolved)
        paths.emplace_back(resolved);

    const std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(info.c_str()), ::closedir);
    if (!dir)
        return {};
    const std::string suffix = ".list";
    while (const dirent *entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name.size() <= suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        if (listNames(info + "/" + name, paths)) {
            // "name.list" or, for a package of several architectures, "name:arch.list".
            std::string package = name.substr(0, name.size() - suffix.size());
            return fromUtf8(package.substr(0, package.find(':')));
        }
    }
    return {};
}

} // namespace zev::native
