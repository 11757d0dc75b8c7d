#pragma once

#include <windows.h>

#include <string>
#include <vector>

// A small harness: every check prints one line, and main() ends with the
// count of passed and failed checks.
namespace wincheck {

void check(bool ok, const std::string &what, const std::string &detail = {});
int failures();
int passes();

std::string utf8(const std::wstring &text);
// Visible form of a wide text for messages: quoted, non-ASCII as \uXXXX.
std::string shown(const std::wstring &text);

std::wstring ownPath();
std::wstring directoryOf(const std::wstring &path);
// A fresh directory under the temporary directory whose name has blanks
// and Chinese characters, as a wallet directory may.
std::wstring makeWorkDirectory();
void removeTree(const std::wstring &path);

bool readFile(const std::wstring &path, std::vector<unsigned char> &bytes);
bool writeFile(const std::wstring &path, const void *data, size_t size);

// Starts this program again with `arguments` appended and returns its exit
// code, or -1 when it could not be started or did not end in time.
int runSelf(const std::wstring &arguments, DWORD timeoutMs = 60000);

// RAII owner for a kernel handle.
class Handle
{
public:
    explicit Handle(HANDLE h = nullptr) : h_(h) {}
    ~Handle()
    {
        if (h_ && h_ != INVALID_HANDLE_VALUE)
            ::CloseHandle(h_);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    HANDLE get() const { return h_; }
    bool valid() const { return h_ && h_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE h_;
};

// The checks, one file each.
void checkSingleInstance();
int singleInstanceChild(const std::wstring &mode, const std::wstring &argument);
void checkFileVersion(const std::wstring &workDir);
int fileVersionChild(const std::wstring &list, const std::wstring &first);
void checkExeResource(const std::wstring &workDir);
void checkElevatedStart(const std::wstring &workDir);
void checkPauseAndSession();
void checkChannel();
void checkSafeDir(const std::wstring &workDir);
void checkAccessList();
void checkDetachedStart(const std::wstring &workDir);
int shellChild();
void checkToolOrigin(const std::wstring &workDir);
void checkLibrarySearch();
void checkRequester(const std::wstring &workDir);
void checkFileSpace(const std::wstring &workDir);
void checkWideArguments(const std::wstring &workDir);
int wideArgumentsChild();

} // namespace wincheck
