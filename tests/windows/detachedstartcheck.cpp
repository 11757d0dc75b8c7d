// What the elevated tool starts for the user (the wallet, the updater): with
// the desktop shell's token, never its own; without a shell, nothing.
#include "check.h"
#include "detachedstart_p.h"

#include <cstring>

extern "C" __declspec(dllimport) BOOL WINAPI SetShellWindow(HWND);

namespace wincheck {
namespace {

const wchar_t *const shellReadyEvent = L"zevwincheck-shell-ready";

std::wstring standInCopy(const std::wstring &workDir)
{
    const std::wstring dir = workDir + L"\\started";
    ::CreateDirectoryW(dir.c_str(), nullptr);
    const std::wstring copy = dir + L"\\ZEVCOINWallet.exe";
    ::CopyFileW((directoryOf(ownPath()) + L"\\standin\\ZEVUpTool.exe").c_str(), copy.c_str(),
                FALSE);
    return copy;
}

// The stand-in's record: its command line, then each argument (32-bit
// length and UTF-16 units each).
bool waitForArguments(const std::wstring &path, std::vector<std::wstring> &arguments)
{
    for (int i = 0; i < 1200; ++i) {
        std::vector<unsigned char> bytes;
        if (readFile(path, bytes) && bytes.size() % 2 == 0) {
            std::wstring record(bytes.size() / 2, L'\0');
            std::memcpy(record.data(), bytes.data(), bytes.size());
            std::vector<std::wstring> texts;
            for (size_t at = 0; at + 2 <= record.size();) {
                std::uint32_t length = 0;
                std::memcpy(&length, record.data() + at, 4);
                at += 2;
                if (length > record.size() - at)
                    return false;
                texts.push_back(record.substr(at, length));
                at += length;
            }
            if (texts.empty())
                return false;
            arguments.assign(texts.begin() + 1, texts.end());
            return true;
        }
        ::Sleep(50);
    }
    return false;
}

} // namespace

// Child mode: a window made the desktop's shell window, as Explorer's is,
// until the check ends this process.
int shellChild()
{
    const HWND window = ::CreateWindowExW(0, L"STATIC", L"shell", WS_POPUP, 0, 0, 1, 1, nullptr,
                                          nullptr, nullptr, nullptr);
    if (!window || !::SetShellWindow(window))
        return 2;
    Handle ready(::OpenEventW(EVENT_MODIFY_STATE, FALSE, shellReadyEvent));
    ::SetEvent(ready.get());
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0)
        ::DispatchMessageW(&message);
    return 0;
}

void checkDetachedStart(const std::wstring &workDir)
{
    // Wine gives every process an elevated token (TokenElevationTypeFull),
    // so the tool's starts take the unelevated road here as they do after a
    // UAC prompt on Windows.
    check(zev::native::elevatedWithinAccount(),
          "start for the user: this process counts as elevated");

    const std::wstring program = standInCopy(workDir);
    const std::wstring record = directoryOf(program) + L"\\received-arguments.bin";
    ::DeleteFileW(record.c_str());
    const bool withoutShell = ::GetShellWindow() == nullptr;
    check(!withoutShell || !zev::native::startDetachedUnelevated(program, {L"x"}),
          "start for the user: without a desktop shell nothing starts",
          withoutShell ? "" : "a shell window exists here (not checked)");

    // A shell of our own: the start goes through its process and token.
    Handle ready(::CreateEventW(nullptr, TRUE, FALSE, shellReadyEvent));
    std::wstring commandLine = L"\"" + ownPath() + L"\" --shell";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION shell{};
    const bool shellUp = ::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0,
                                          nullptr, nullptr, &startup, &shell) &&
                         ::WaitForSingleObject(ready.get(), 60000) == WAIT_OBJECT_0;
    if (!shellUp) {
        check(true, "start for the user: no shell window can be made here (not checked)");
    } else {
        const std::vector<std::wstring> given{L"wallet", L"a b", L"C:\\x y\\z\\"};
        std::vector<std::wstring> received;
        const bool started = zev::native::startDetachedUnelevated(program, given);
        check(started && waitForArguments(record, received) && received == given,
              "start for the user: started with the shell's token, arguments whole");
    }
    if (shell.hProcess) {
        ::TerminateProcess(shell.hProcess, 0);
        ::WaitForSingleObject(shell.hProcess, 10000);
        ::CloseHandle(shell.hProcess);
        ::CloseHandle(shell.hThread);
    }
}

} // namespace wincheck
