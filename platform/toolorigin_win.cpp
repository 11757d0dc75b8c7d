#include "accesslist_p.h"
#include "detachedstart_p.h"
#include "toolorigin_p.h"

#include <windows.h>

namespace zev::native {
namespace {

// `onlyRemoval`: see onlyAdministratorsMayChange.
bool checked(const std::wstring &path, bool onlyRemoval, std::wstring &why)
{
    const HANDLE handle = ::CreateFileW(
        path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        why = path + L": access list unreadable";
        return false;
    }
    // A junction or link on the way is refused rather than weighed: its own
    // list says nothing about where it leads.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        ::CloseHandle(handle);
        why = path + L": a link, or not readable";
        return false;
    }
    std::wstring reason;
    const bool only = onlyAdministratorsMayChange(handle, reason, onlyRemoval);
    ::CloseHandle(handle);
    if (!only)
        why = path + L": " + reason;
    return only;
}

} // namespace

// The folder: nobody else may have written it. The folders above, up to
// the drive's root: none is a link, and nobody else may rename or replace
// them (adding to them, as every user may add to C:\, changes nothing
// below). Then a path into the folder leads to what an administrator put
// there, and to nothing a user moved into its place.
bool folderChangeableByOthers(const std::wstring &folder, std::wstring &why)
{
    std::wstring path = folder;
    for (wchar_t &c : path) {
        if (c == L'/')
            c = L'\\';
    }
    while (path.size() > 3 && path.back() == L'\\')
        path.pop_back();
    if (path.size() < 3 || path[1] != L':' || path[2] != L'\\') {
        why = path + L": not on a local drive";
        return true;
    }
    if (!checked(path, false, why))
        return true;
    // Index 2 holds the root's backslash, so each search below finds one.
    for (size_t cut = path.size(); cut > 2;) {
        cut = path.find_last_of(L'\\', cut - 1);
        if (cut > 2 && !checked(path.substr(0, cut), true, why))
            return true;
    }
    return false;
}

// The file's own list first: a tool file that grants a user write could be
// rewritten during the consent prompt, whatever its folder allows.
bool programChangeableByOthers(const std::wstring &program, std::wstring &why)
{
    const size_t cut = program.find_last_of(L'\\');
    return cut == std::wstring::npos || !checked(program, false, why) ||
           folderChangeableByOthers(program.substr(0, cut == 2 ? 3 : cut), why);
}

bool elevatedFromChangeableOrigin(std::wstring &why)
{
    if (!elevatedWithinAccount())
        return false;
    std::wstring program(32768, L'\0');
    const DWORD length = ::GetModuleFileNameW(nullptr, program.data(), DWORD(program.size()));
    if (length == 0 || length >= program.size()) {
        why = L"own path unknown";
        return true;
    }
    program.resize(length);
    return programChangeableByOthers(program, why);
}

} // namespace zev::native
