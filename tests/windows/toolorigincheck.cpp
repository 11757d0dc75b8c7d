// Where the elevated tool comes from: never a folder that a user may change,
// and no library from beside it.
#include "check.h"
#include "safedir_p.h"
#include "toolorigin_p.h"

namespace wincheck {

void checkToolOrigin(const std::wstring &workDir)
{
    // Wine gives every folder to its one user (the owner of each is that
    // user's SID) and every process an elevated token: what can be shown
    // here is the refusal; the acceptance of an administrators' folder is
    // the access-list table's.
    std::wstring why;
    check(zev::native::folderChangeableByOthers(workDir, why),
          "origin: a folder its user owns is no place to elevate from", utf8(why));
    why.clear();
    check(zev::native::folderChangeableByOthers(L"\\\\server\\share\\wallet", why),
          "origin: a network folder is no place to elevate from", utf8(why));
    why.clear();
    // The tool file's own list is weighed before its folder's: the reason
    // names the file.
    const std::wstring tool = workDir + L"\\ZEVUpTool.exe";
    const char stub[] = "MZ";
    writeFile(tool, stub, 2);
    check(zev::native::programChangeableByOthers(tool, why) && why.rfind(tool, 0) == 0,
          "origin: a tool file its user may change is no program to elevate", utf8(why));
    ::DeleteFileW(tool.c_str());
    why.clear();
    check(zev::native::elevatedFromChangeableOrigin(why),
          "origin: an elevated program in a folder its user owns refuses to work", utf8(why));
}

// Last: it changes where this process looks for libraries.
void checkLibrarySearch()
{
    const std::wstring planted = directoryOf(ownPath()) + L"\\zevplanted.dll";
    const bool copied = ::CopyFileW(
        (directoryOf(ownPath()) + L"\\fixtures\\plain.pe64.dll").c_str(), planted.c_str(), FALSE);
    HMODULE before = ::LoadLibraryW(L"zevplanted.dll");
    check(copied && before, "library search: a library beside the program loads by name at first");
    if (before)
        ::FreeLibrary(before);
    zev::native::resetInheritedProcessState();
    HMODULE after = ::LoadLibraryW(L"zevplanted.dll");
    check(!after, "library search: after the tool's start-up, a library beside it is not loaded");
    if (after)
        ::FreeLibrary(after);
    ::DeleteFileW(planted.c_str());
}

} // namespace wincheck
