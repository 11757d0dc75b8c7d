#include "guienvironment_p.h"

#include <cstdlib>
#include <dlfcn.h>

namespace zev::native {
namespace {

bool isSet(const char *name)
{
    const char *value = std::getenv(name);
    return value && *value;
}

// Asks the X server named by DISPLAY, through the library Qt's X11 backend
// connects with, so that the answer is the one Qt would get. Without the
// library that backend cannot run either.
bool displayAnswers()
{
    void *xcb = ::dlopen("libxcb.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (!xcb)
        return false;
    using Connect = void *(*)(const char *, int *);
    using HasError = int (*)(void *);
    using Disconnect = void (*)(void *);
    const auto connect = reinterpret_cast<Connect>(::dlsym(xcb, "xcb_connect"));
    const auto hasError = reinterpret_cast<HasError>(::dlsym(xcb, "xcb_connection_has_error"));
    const auto disconnect = reinterpret_cast<Disconnect>(::dlsym(xcb, "xcb_disconnect"));
    bool answers = false;
    if (connect && hasError && disconnect) {
        // Even a failed connection is an object to give back.
        void *connection = connect(nullptr, nullptr);
        answers = connection && hasError(connection) == 0;
        if (connection)
            disconnect(connection);
    }
    ::dlclose(xcb);
    return answers;
}

} // namespace

void prepareGuiEnvironment()
{
    if (isSet("QT_QPA_PLATFORM"))
        return;
    // Qt's X11 backend aborts the process when DISPLAY names no running
    // server; such a display is as good as none.
    const bool display = isSet("DISPLAY") && displayAnswers();
    if (!display && (isSet("DISPLAY") || !isSet("WAYLAND_DISPLAY")))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

} // namespace zev::native
