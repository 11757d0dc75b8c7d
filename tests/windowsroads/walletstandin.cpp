// Stands in for the wallet on the wine roads: each start appends its command
// line (UTF-8, one line) to the file named by ZEV_WALLET_RECORD, else to
// "ZEVCOINWallet.starts.txt" beside the program, and ends.
#include <windows.h>

#include <string>

namespace {

std::string utf8(const wchar_t *text)
{
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return {};
    std::string out(size_t(size - 1), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring recordPath()
{
    wchar_t buffer[32768];
    DWORD n = ::GetEnvironmentVariableW(L"ZEV_WALLET_RECORD", buffer, 32768);
    if (n > 0 && n < 32768)
        return buffer;
    n = ::GetModuleFileNameW(nullptr, buffer, 32768);
    std::wstring path(buffer, n);
    path.resize(path.find_last_of(L'\\') + 1);
    return path + L"ZEVCOINWallet.starts.txt";
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    const std::string line = utf8(::GetCommandLineW()) + "\n";
    // Appends under a share mode that lets another start wait its turn.
    for (int attempt = 0; attempt < 100; ++attempt) {
        HANDLE file = ::CreateFileW(recordPath().c_str(), FILE_APPEND_DATA, FILE_SHARE_READ,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            const BOOL ok = ::WriteFile(file, line.data(), DWORD(line.size()), &written, nullptr);
            ::CloseHandle(file);
            return ok ? 0 : 1;
        }
        ::Sleep(50);
    }
    return 1;
}
