#include "exeresource_p.h"
#include "places.h"

// Symbols of embedtool.S, which carries the install tool's bytes.
extern "C" const unsigned char zev_install_tool_begin[];
extern "C" const unsigned char zev_install_tool_end[];

namespace {

// Registered before main(), as the resource of the same id and type is
// present on Windows before the program starts.
const bool registered = [] {
    zev::native::registerExeResource(places::installToolResourceId, zev_install_tool_begin,
                                     static_cast<std::size_t>(zev_install_tool_end - zev_install_tool_begin));
    return true;
}();

} // namespace
