/*
 * Counts and prints the results of the checks and gives them the text, path, file and process
 * helpers they share. Each result goes through check(), which raises one of two counters that
 * failures() and passes() read back. The helpers report trouble through their return values and
 * leave it to the caller to turn that into a failed check.
 */
#include "check.h"

#include <cstdio>

namespace wincheck {
namespace {

// Each process has its own pair, so a check made in a child started by runSelf does not show up in
// the parent's totals.
int passed = 0;
int failed = 0;

} // namespace

void check(bool ok, const std::string &what, const std::string &detail)
{
    (ok ? passed : failed)++;
    std::printf("%s: %s%s%s\n", ok ? "PASS" : "FAIL", what.c_str(), detail.empty() ? "" : " -- ",
                detail.c_str());
    // Output to a pipe or file is buffered, so without the flush a crash in a later check would
    // lose the lines before it.
    std::fflush(stdout);
}

int failures()
{
    return failed;
}

int passes()
{
    return passed;
}

std::string utf8(const std::wstring &text)
{
    if (text.empty())
        return {};
    // The first call only measures, the second fills. With the length passed in, no terminator is
    // counted: two Chinese characters give 6 bytes. A length of 0 is an error to the API, hence
    // the early return.
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string out(size_t(size > 0 ? size : 0), '\0');
    if (size > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size, nullptr,
                              nullptr);
    return out;
}

std::string shown(const std::wstring &text)
{
    std::string out = "\"";
    for (wchar_t c : text) {
        if (c >= 0x20 && c < 0x7f && c != L'\\') {
            out += char(c);
        } else {
            // Backslash, u, four digits and the terminator take 7 bytes; a wchar_t has 16 bits on
            // Windows, so four digits are enough.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(c));
            out += escaped;
        }
    }
    return out + "\"";
}

std::wstring ownPath()
{
    // Room for the longest path Windows allows, 32767 units and a terminator. On failure the
    // length is 0 and the result empty.
    std::wstring path(32768, L'\0');
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    path.resize(length);
    return path;
}

std::wstring directoryOf(const std::wstring &path)
{
    // "C:\a\b.exe" gives "C:\a", without the trailing separator; a bare file name gives empty
    // text.
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::wstring makeWorkDirectory()
{
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
    std::wstring dir(temp, length);
    if (!dir.empty() && dir.back() != L'\\')
        dir += L'\\';
    dir += L"zev wincheck \u94b1\u5305 " + std::to_wstring(::GetCurrentProcessId());
    ::CreateDirectoryW(dir.c_str(), nullptr);
    return dir;
}

// Goes depth first, since RemoveDirectoryW refuses a directory that still has entries.
void removeTree(const std::wstring &path)
{
    WIN32_FIND_DATAW entry;
    HANDLE find = ::FindFirstFileW((path + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            // Following these two would recurse into the same directory again or climb to its
            // parent.
            if (name == L"." || name == L"..")
                continue;
            const std::wstring child = path + L"\\" + name;
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                removeTree(child);
            else
                ::DeleteFileW(child.c_str());
        } while (::FindNextFileW(find, &entry));
        ::FindClose(find);
    }
    ::RemoveDirectoryW(path.c_str());
}

bool readFile(const std::wstring &path, std::vector<unsigned char> &bytes)
{
    bytes.clear();
    // Shared with everyone: a file that was just renamed into place may still
    // be open for the rename.
    Handle file(::CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid())
        return false;
    unsigned char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr))
            return false;
        // A successful read of 0 bytes marks the end of the file, so an empty file counts as read.
        if (got == 0)
            return true;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
}

bool writeFile(const std::wstring &path, const void *data, size_t size)
{
    Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    // DWORD(size) keeps the low 32 bits, but the comparison uses the full size: 4 GiB + 5 would
    // write 5 bytes and return false.
    return file.valid() && ::WriteFile(file.get(), data, DWORD(size), &written, nullptr) &&
           written == size;
}

int runSelf(const std::wstring &arguments, DWORD timeoutMs)
{
    // CreateProcessW may write into its command line, so it gets a modifiable string of its own.
    std::wstring commandLine = L"\"" + ownPath() + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process))
        return -1;
    Handle processHandle(process.hProcess);
    Handle threadHandle(process.hThread);
    if (::WaitForSingleObject(process.hProcess, timeoutMs) != WAIT_OBJECT_0) {
        ::TerminateProcess(process.hProcess, 99);
        return -1;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    // A crash code turns negative here: 0xC0000005 becomes -1073741819, which callers see as not
    // 0.
    return int(code);
}

} // namespace wincheck
