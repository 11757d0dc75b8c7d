#pragma once

namespace platform {

// Call before constructing QApplication.
void prepareGuiEnvironment();

} // namespace platform
