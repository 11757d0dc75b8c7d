#pragma once

#include <cstdint>
#include <string>

namespace zev::native {

enum class GuardResult { Acquired, AlreadyHeld, Failed };

// A named, per-session guard that the system releases when its holder dies,
// however it dies. Move-only; releases on destruction.
class NamedGuard
{
public:
    NamedGuard() = default;
    ~NamedGuard();
    NamedGuard(const NamedGuard &) = delete;
    NamedGuard &operator=(const NamedGuard &) = delete;

    GuardResult acquire(const std::wstring &name);
    void release();

private:
    std::intptr_t handle_ = -1; // a mutex HANDLE on Windows, a descriptor elsewhere
};

} // namespace zev::native
