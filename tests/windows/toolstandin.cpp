// Stands in for the install tool: records the command line it was given,
// split the way the real tool's entry splits it, beside itself in
// "received-arguments.bin" (each text as a 32-bit length and UTF-16 units;
// first the raw command line, then argument 1 onwards).
#include <windows.h>

#include <shellapi.h>

#include <string>

int main()
{
    const wchar_t *commandLine = ::GetCommandLineW();
    int count = 0;
    wchar_t **argv = ::CommandLineToArgvW(commandLine, &count);
    if (!argv)
        return 1;
    std::wstring record;
    auto append = [&record](const std::wstring &text) {
        const std::uint32_t length = std::uint32_t(text.size());
        record.append(reinterpret_cast<const wchar_t *>(&length), 2);
        record += text;
    };
    append(commandLine);
    for (int i = 1; i < count; ++i)
        append(argv[i]);
    ::LocalFree(argv);

    wchar_t self[32768];
    const DWORD length = ::GetModuleFileNameW(nullptr, self, 32768);
    std::wstring dir(self, length);
    dir.resize(dir.find_last_of(L'\\'));
    // Written aside and renamed, so the waiting side never reads half a file.
    const std::wstring part = dir + L"\\received-arguments.part";
    HANDLE file = ::CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    DWORD written = 0;
    const DWORD size = DWORD(record.size() * sizeof(wchar_t));
    const bool ok = ::WriteFile(file, record.data(), size, &written, nullptr) && written == size;
    ::CloseHandle(file);
    return ok && ::MoveFileExW(part.c_str(), (dir + L"\\received-arguments.bin").c_str(),
                               MOVEFILE_REPLACE_EXISTING)
               ? 0
               : 1;
}
