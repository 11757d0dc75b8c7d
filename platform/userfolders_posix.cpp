/*
 * Works out the updater's log folder from XDG_STATE_HOME or, failing that, the home directory,
 * without creating it.
 */
#include "posixstring_p.h"
#include "userfolders_p.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace zev::native {

namespace {

// HOME counts only when absolute; otherwise the real user's password entry answers. Empty when
// neither gives a directory.
std::string homeDirectory()
{
    const char *home = std::getenv("HOME");
    if (home && home[0] == '/')
        return home;
    const passwd *entry = ::getpwuid(::getuid());
    return entry && entry->pw_dir ? entry->pw_dir : std::string();
}

} // namespace

std::wstring updaterLogDir()
{
    // A relative value is ignored, as the XDG base directory rules ask.
    const char *state = std::getenv("XDG_STATE_HOME");
    std::string base = state && state[0] == '/' ? std::string(state) : std::string();
    if (base.empty()) {
        const std::string home = homeDirectory();
        if (home.empty())
            return {};
        base = home + "/.local/state";
    }
    // Avoids a doubled slash: "/var/state/" gives "/var/state/zev-update".
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return fromUtf8(base + "/zev-update");
}

} // namespace zev::native
