#include "singleinstance_p.h"

#include <windows.h>

namespace zev::native {

NamedGuard::~NamedGuard()
{
    release();
}

GuardResult NamedGuard::acquire(const std::wstring &name)
{
    release();
    // No "Global\" prefix: the guard holds per logon session.
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name.c_str());
    // A guard made by an elevated instance (the updater the install tool
    // restarts) exists but may not be opened from here: it is held all the same.
    if (!mutex)
        return ::GetLastError() == ERROR_ACCESS_DENIED ? GuardResult::AlreadyHeld
                                                       : GuardResult::Failed;
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(mutex);
        return GuardResult::AlreadyHeld;
    }
    handle_ = reinterpret_cast<std::intptr_t>(mutex);
    return GuardResult::Acquired;
}

void NamedGuard::release()
{
    if (handle_ != -1)
        ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
}

} // namespace zev::native
