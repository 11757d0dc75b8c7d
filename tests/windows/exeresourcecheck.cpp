// The install tool travels in this program as resource "EXE"/104 in
// language 2052, put there by the updater's own resource script.
#include "check.h"
#include "exeresource_p.h"
#include "fileversion_p.h"

namespace wincheck {
namespace {

// The manifest of a module (null: this program) as text.
std::string manifestOf(HMODULE module)
{
    HRSRC info = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    HGLOBAL loaded = info ? ::LoadResource(module, info) : nullptr;
    const char *bytes = loaded ? static_cast<const char *>(::LockResource(loaded)) : nullptr;
    return bytes ? std::string(bytes, ::SizeofResource(module, info)) : std::string();
}

bool asksNoElevation(const std::string &manifest)
{
    return manifest.find("<requestedExecutionLevel level=\"asInvoker\"") != std::string::npos;
}

} // namespace

void checkExeResource(const std::wstring &workDir)
{
    check(asksNoElevation(manifestOf(nullptr)), "manifest: the updater's asks for asInvoker");

    check(::FindResourceExW(nullptr, L"EXE", MAKEINTRESOURCEW(104),
                            MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED)) != nullptr,
          "resource: EXE/104 is there in language 2052");

    std::vector<unsigned char> built;
    const std::wstring toolSource = directoryOf(ownPath()) + L"\\standin\\ZEVUpTool.exe";
    check(readFile(toolSource, built) && !built.empty(), "resource: built tool readable");

    // An older, larger tool is in the way and must be replaced whole.
    const std::wstring target = workDir + L"\\ZEVUpTool.exe";
    const std::vector<unsigned char> old(built.size() + 5000, 'o');
    check(writeFile(target, old.data(), old.size()), "resource: an older, larger file in place");
    check(zev::native::writeExeResource(104, target), "resource: write-out reports success");
    std::vector<unsigned char> written;
    readFile(target, written);
    check(written == built, "resource: written file is byte-identical to the built tool",
          std::to_string(written.size()) + " bytes written, tool has " +
              std::to_string(built.size()));
    check(zev::native::fileVersion(target) == L"1.0.5.0",
          "resource: written tool is version 1.0.5.0");
    HMODULE tool = ::LoadLibraryExW(target.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    check(tool && asksNoElevation(manifestOf(tool)), "manifest: the tool's asks for asInvoker");
    if (tool)
        ::FreeLibrary(tool);

    // No such resource: the file there is neither deleted nor written.
    const std::wstring other = workDir + L"\\other.exe";
    writeFile(other, old.data(), 100);
    check(!zev::native::writeExeResource(105, other), "resource: missing id reports failure");
    std::vector<unsigned char> untouched;
    check(readFile(other, untouched) &&
              untouched == std::vector<unsigned char>(old.begin(), old.begin() + 100),
          "resource: missing id leaves the file alone");

    // A tool still open without sharing (a running copy): the old file stays.
    {
        writeFile(other, old.data(), 100);
        Handle busy(::CreateFileW(other.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
        check(busy.valid() && !zev::native::writeExeResource(104, other),
              "resource: a file in use is not replaced, and that is reported");
    }
    check(readFile(other, untouched) && untouched.size() == 100,
          "resource: the file in use stays whole");

    check(!zev::native::writeExeResource(104, workDir + L"\\no such dir\\ZEVUpTool.exe"),
          "resource: an impossible target reports failure");
}

} // namespace wincheck
