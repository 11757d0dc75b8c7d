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
    if (!mutex)
        return GuardResult::Failed;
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
