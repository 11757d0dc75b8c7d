#include "entryname_p.h"
#include "fileversion_p.h"
#include "safedir_p.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

namespace zev::native {
namespace {

FsResult failure(FsStatus status, DWORD code)
{
    wchar_t *text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::wstring message = length > 0 && text ? std::wstring(text, length)
                                              : L"error " + std::to_wstring(code);
    if (text)
        ::LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r'))
        message.pop_back();
    return {status, message};
}

FsResult fromError(DWORD code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return failure(FsStatus::NotFound, code);
    case ERROR_DIRECTORY:
        return failure(FsStatus::WrongType, code);
    default:
        return failure(FsStatus::Failed, code);
    }
}

FsResult lastError()
{
    return fromError(::GetLastError());
}

// Splits at both separators and drops empty and "." components. Any other
// component must name exactly the entry Windows will reach: no "..", no
// stream part, no trailing dot or space, no short-name form.
bool components(const std::wstring &relative, std::vector<std::wstring> &out)
{
    out.clear();
    std::wstring current;
    for (size_t i = 0; i <= relative.size(); ++i) {
        if (i == relative.size() || relative[i] == L'/' || relative[i] == L'\\') {
            if (!current.empty() && current != L".") {
                if (!isPlainEntryName(current))
                    return false;
                out.push_back(current);
            }
            current.clear();
        } else {
            current += relative[i];
        }
    }
    return true;
}

bool singleName(const std::wstring &name, std::wstring &out)
{
    std::vector<std::wstring> parts;
    if (!components(name, parts) || parts.size() != 1)
        return false;
    out = parts[0];
    return true;
}

// FILE_FLAG_OPEN_REPARSE_POINT: a junction or symbolic link is opened
// itself, never what it points to; the caller then refuses it.
HANDLE openEntry(const std::wstring &path, DWORD access, DWORD share, DWORD disposition,
                 DWORD flags = 0, SECURITY_ATTRIBUTES *security = nullptr)
{
    return ::CreateFileW(path.c_str(), access, share, security, disposition,
                         flags | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr);
}

FileFacts factsOf(const BY_HANDLE_FILE_INFORMATION &info)
{
    FileFacts facts;
    const bool reparse = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    facts.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    facts.regular = !facts.directory && !reparse;
    facts.links = info.nNumberOfLinks;
    facts.size = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    facts.device = info.dwVolumeSerialNumber;
    facts.fileId = (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return facts;
}

FsResult examine(HANDLE handle, FileFacts &facts, bool &reparse)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info))
        return lastError();
    reparse = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    facts = factsOf(info);
    return {};
}

// Opens one folder below `parent` and checks that it is a plain folder.
FsResult openChildDir(const std::wstring &path, Handle &out, DWORD extraAccess = 0)
{
    Handle handle(openEntry(path, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES
                                      | READ_CONTROL | SYNCHRONIZE | extraAccess,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
    if (!handle.valid())
        return lastError();
    FileFacts facts;
    bool reparse = false;
    const FsResult examined = examine(handle.get(), facts, reparse);
    if (!examined.ok())
        return examined;
    if (reparse)
        return failure(FsStatus::Link, ERROR_CANT_ACCESS_FILE);
    if (!facts.directory)
        return failure(FsStatus::WrongType, ERROR_DIRECTORY);
    out = std::move(handle);
    return {};
}

// The entry was examined through a handle; it goes by its name, which is
// bound: the folder around it is held open without delete sharing.
// DeleteFileW and RemoveDirectoryW remove a link or junction itself, never
// its target. (Deletion through the handle's disposition leaves folders
// "not empty" under wine until every handle below is gone.)
FsResult deleteEntry(Handle &entry, const std::wstring &path, bool directory)
{
    entry.reset();
    const BOOL removed = directory ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str());
    return removed ? FsResult{} : lastError();
}

// The names in a folder, listed through its handle.
std::vector<std::wstring> listEntries(HANDLE folder)
{
    std::vector<std::wstring> names;
    alignas(8) unsigned char buffer[16384];
    FILE_INFO_BY_HANDLE_CLASS listing = FileIdBothDirectoryRestartInfo;
    while (::GetFileInformationByHandleEx(folder, listing, buffer, sizeof buffer)) {
        listing = FileIdBothDirectoryInfo;
        for (auto *info = reinterpret_cast<FILE_ID_BOTH_DIR_INFO *>(buffer);;
             info = reinterpret_cast<FILE_ID_BOTH_DIR_INFO *>(reinterpret_cast<unsigned char *>(info)
                                                               + info->NextEntryOffset)) {
            const std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..")
                names.push_back(name);
            if (info->NextEntryOffset == 0)
                break;
        }
    }
    return names;
}

// Flushes every file below a folder, one by one; links are not walked.
bool flushEach(const std::wstring &path, HANDLE folder, int depth)
{
    bool all = true;
    for (const std::wstring &name : listEntries(folder)) {
        const std::wstring child = path + L"\\" + name;
        Handle entry(openEntry(child, GENERIC_WRITE | FILE_LIST_DIRECTORY,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING));
        FileFacts facts;
        bool reparse = false;
        if (!entry.valid() || !examine(entry.get(), facts, reparse).ok()) {
            all = false;
            continue;
        }
        if (reparse)
            continue;
        if (facts.directory)
            all = depth < 64 && flushEach(child, entry.get(), depth + 1) && all;
        else
            all = ::FlushFileBuffers(entry.get()) && all;
    }
    return all;
}

FsResult removeTreeAt(const std::wstring &path, int depth)
{
    Handle entry(openEntry(path, DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
    if (!entry.valid()) {
        const DWORD code = ::GetLastError();
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? FsResult{}
                                                                            : fromError(code);
    }
    FileFacts facts;
    bool reparse = false;
    FsResult result = examine(entry.get(), facts, reparse);
    if (!result.ok())
        return result;
    // A link, or a junction to a folder elsewhere, goes itself.
    if (reparse || !facts.directory)
        return deleteEntry(entry, path, facts.directory);
    if (depth > 256)
        return failure(FsStatus::Failed, ERROR_CANT_RESOLVE_FILENAME);
    // The folder is held without delete sharing while it is emptied, so
    // the path keeps naming it; its entries are listed through that handle.
    const std::vector<std::wstring> names = listEntries(entry.get());
    for (const std::wstring &name : names) {
        const FsResult child = removeTreeAt(path + L"\\" + name, depth + 1);
        if (!child.ok() && result.ok())
            result = child;
    }
    if (!result.ok())
        return result;
    return deleteEntry(entry, path, true);
}

bool isTrustedOwner(PSID owner)
{
    return ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid)
           || ::IsWellKnownSid(owner, WinLocalSystemSid);
}

} // namespace

Handle::Handle(Handle &&other) noexcept : handle_(other.handle_)
{
    other.handle_ = nullptr;
}

Handle &Handle::operator=(Handle &&other) noexcept
{
    if (this != &other) {
        reset();
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

bool Handle::valid() const
{
    return handle_ && handle_ != INVALID_HANDLE_VALUE;
}

void Handle::reset()
{
    if (valid())
        ::CloseHandle(handle_);
    handle_ = nullptr;
}

std::int64_t SafeFile::read(char *buffer, std::int64_t size)
{
    DWORD got = 0;
    const DWORD wanted = size > 0x40000000 ? 0x40000000 : DWORD(size);
    if (!::ReadFile(handle_.get(), buffer, wanted, &got, nullptr))
        return -1;
    return got;
}

bool SafeFile::write(const char *buffer, std::int64_t size, FsResult &result)
{
    std::int64_t written = 0;
    while (written < size) {
        const std::int64_t left = size - written;
        const DWORD piece = left > 0x40000000 ? 0x40000000 : DWORD(left);
        DWORD put = 0;
        if (!::WriteFile(handle_.get(), buffer + written, piece, &put, nullptr) || put == 0) {
            result = lastError();
            return false;
        }
        written += put;
    }
    return true;
}

FsResult SafeFile::facts(FileFacts &facts) const
{
    bool reparse = false;
    return examine(handle_.get(), facts, reparse);
}

// Rights come from the folder's inherited access list on Windows.
FsResult SafeFile::applyRights(const NewEntryRights &, bool)
{
    return {};
}

FsResult SafeFile::flush()
{
    return ::FlushFileBuffers(handle_.get()) ? FsResult{} : lastError();
}

// Windows has no call that starts writeback without waiting for it.
FsResult SafeFile::takeOverDiagnostics()
{
    HANDLE copy = nullptr;
    const HANDLE self = ::GetCurrentProcess();
    if (!::DuplicateHandle(self, handle_.get(), self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return lastError();
    if (!::SetStdHandle(STD_OUTPUT_HANDLE, copy) || !::SetStdHandle(STD_ERROR_HANDLE, copy))
        return lastError();
    return {};
}

std::wstring SafeFile::fileVersion() const
{
    return fileVersionOfOpenFile(handle_.get());
}

void SafeFile::startWriteback(std::int64_t, std::int64_t) {}

FsResult SafeDir::openTop(const std::wstring &path, SafeDir &out)
{
    std::wstring native = path;
    for (wchar_t &c : native) {
        if (c == L'/')
            c = L'\\';
    }
    while (native.size() > 3 && native.back() == L'\\')
        native.pop_back();
    Handle handle;
    const FsResult opened = openChildDir(native, handle);
    if (!opened.ok())
        return opened;
    out.handle_ = std::move(handle);
    out.path_ = native;
    out.ancestors_.clear();
    return {};
}

FsResult SafeDir::openDir(const std::wstring &relative, bool create, const NewEntryRights &,
                          SafeDir &out) const
{
    std::vector<std::wstring> names;
    if (!components(relative, names))
        return failure(FsStatus::Link, ERROR_INVALID_NAME);
    std::vector<std::shared_ptr<Handle>> chain = ancestors_;
    // A duplicate of this folder's handle, so the new object owns its own.
    HANDLE self = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), handle_.get(), ::GetCurrentProcess(), &self, 0,
                           FALSE, DUPLICATE_SAME_ACCESS))
        return lastError();
    Handle current(self);
    std::wstring path = path_;
    for (const std::wstring &name : names) {
        if (name.find(L':') != std::wstring::npos)
            return failure(FsStatus::WrongType, ERROR_INVALID_NAME);
        const std::wstring child = path + L"\\" + name;
        Handle next;
        FsResult result = openChildDir(child, next);
        if (result.status == FsStatus::NotFound && create) {
            // Inherits the access list of the folder it is made in.
            if (!::CreateDirectoryW(child.c_str(), nullptr)
                && ::GetLastError() != ERROR_ALREADY_EXISTS)
                return lastError();
            result = openChildDir(child, next);
        }
        if (!result.ok())
            return result;
        chain.push_back(std::make_shared<Handle>(std::move(current)));
        current = std::move(next);
        path = child;
    }
    out.handle_ = std::move(current);
    out.path_ = path;
    out.ancestors_ = std::move(chain);
    return {};
}

FsResult SafeDir::openFile(const std::wstring &relative, SafeFile &out, FileFacts &facts) const
{
    std::vector<std::wstring> names;
    if (!components(relative, names) || names.empty())
        return failure(FsStatus::NotFound, ERROR_FILE_NOT_FOUND);
    const std::wstring leaf = names.back();
    names.pop_back();
    std::wstring parentPath;
    for (const std::wstring &name : names)
        parentPath += name + L"\\";
    SafeDir parent;
    const FsResult walked = openDir(parentPath, false, NewEntryRights{}, parent);
    if (!walked.ok())
        return walked;
    if (leaf.find(L':') != std::wstring::npos)
        return failure(FsStatus::WrongType, ERROR_INVALID_NAME);
    Handle file(openEntry(parent.path_ + L"\\" + leaf, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                          FILE_FLAG_SEQUENTIAL_SCAN));
    if (!file.valid())
        return lastError();
    bool reparse = false;
    const FsResult examined = examine(file.get(), facts, reparse);
    if (!examined.ok())
        return examined;
    if (reparse)
        return failure(FsStatus::Link, ERROR_CANT_ACCESS_FILE);
    if (::GetFileType(file.get()) != FILE_TYPE_DISK)
        facts.regular = false;
    out.handle_ = std::move(file);
    return {};
}

FsResult SafeDir::createFile(const std::wstring &name, SafeFile &out) const
{
    std::wstring single;
    if (!singleName(name, single))
        return failure(FsStatus::WrongType, ERROR_INVALID_NAME);
    const FsResult removed = removeFile(single);
    if (!removed.ok())
        return removed;
    Handle file(::CreateFileW((path_ + L"\\" + single).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                              0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid())
        return lastError();
    out.handle_ = std::move(file);
    return {};
}

FsResult SafeDir::replace(const std::wstring &from, const std::wstring &to) const
{
    std::wstring a, b;
    if (!singleName(from, a) || !singleName(to, b))
        return failure(FsStatus::WrongType, ERROR_INVALID_NAME);
    FileFacts facts;
    const FsResult target = entryFacts(b, facts);
    if (target.ok() && facts.directory)
        return failure(FsStatus::WrongType, ERROR_DIRECTORY);
    // A link at the target is replaced itself; its target is never written.
    if (!::MoveFileExW((path_ + L"\\" + a).c_str(), (path_ + L"\\" + b).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return lastError();
    return {};
}

FsResult SafeDir::removeFile(const std::wstring &name) const
{
    std::wstring single;
    if (!singleName(name, single))
        return failure(FsStatus::WrongType, ERROR_INVALID_NAME);
    Handle entry(openEntry(path_ + L"\\" + single, DELETE | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING));
    if (!entry.valid()) {
        const DWORD code = ::GetLastError();
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? FsResult{}
                                                                            : fromError(code);
    }
    FileFacts facts;
    bool reparse = false;
    const FsResult examined = examine(entry.get(), facts, reparse);
    if (!examined.ok())
        return examined;
    if (facts.directory && !reparse)
        return failure(FsStatus::WrongType, ERROR_DIRECTORY);
    return deleteEntry(entry, path_ + L"\\" + single, facts.directory);
}

FsResult SafeDir::removeTree(const std::wstring &name) const
{
    std::wstring single;
    if (!singleName(name, single))
        return failure(FsStatus::WrongType, ERROR_INVALID_NAME);
    return removeTreeAt(path_ + L"\\" + single, 0);
}

FsResult SafeDir::entryFacts(const std::wstring &name, FileFacts &facts) const
{
    std::wstring single;
    if (!singleName(name, single))
        return failure(FsStatus::WrongType, ERROR_INVALID_NAME);
    Handle entry(openEntry(path_ + L"\\" + single, FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING));
    if (!entry.valid())
        return lastError();
    bool reparse = false;
    const FsResult examined = examine(entry.get(), facts, reparse);
    if (examined.ok() && reparse)
        return failure(FsStatus::Link, ERROR_CANT_ACCESS_FILE);
    return examined;
}

FsResult SafeDir::spaceForUsers(std::uint64_t &bytes) const
{
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW((path_ + L"\\").c_str(), &available, nullptr, nullptr))
        return lastError();
    bytes = available.QuadPart;
    return {};
}

FsResult SafeDir::facts(FileFacts &facts) const
{
    bool reparse = false;
    return examine(handle_.get(), facts, reparse);
}

// Folders cannot be flushed here; the volume can, by an administrator, in
// one round trip. Without the right to open it, each file below the folder
// is flushed on its own.
FsResult SafeDir::flush() const
{
    wchar_t volume[MAX_PATH + 1] = {};
    if (::GetVolumePathNameW(path_.c_str(), volume, MAX_PATH)) {
        const std::wstring device = volume;
        if (device.size() >= 2 && device[1] == L':') {
            Handle handle(::CreateFileW((L"\\\\.\\" + device.substr(0, 2)).c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        0, nullptr));
            if (handle.valid() && ::FlushFileBuffers(handle.get()))
                return {};
        }
    }
    return flushEach(path_, handle_.get(), 0) ? FsResult{} : lastError();
}

// A guard file in the folder, opened without any sharing and held open.
FsResult SafeDir::tryLock(bool &held) const
{
    held = false;
    Handle guard(::CreateFileW((path_ + L"\\guard").c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                               nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!guard.valid()) {
        const DWORD code = ::GetLastError();
        return code == ERROR_SHARING_VIOLATION ? FsResult{} : fromError(code);
    }
    lock_ = std::move(guard);
    held = true;
    return {};
}

// Windows elevates within the user's own account: the user's files are
// already the process's to read, and nothing needs to change.
ActAsUser::ActAsUser(unsigned, unsigned, const std::vector<unsigned> &) {}

ActAsUser::~ActAsUser() = default;

std::vector<unsigned> groupsOf(unsigned, unsigned)
{
    return {};
}

bool resetInheritedProcessState()
{
    // No error boxes that would hold the run up waiting for a click.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    return true;
}

std::wstring privateBasePath()
{
    PWSTR programData = nullptr;
    std::wstring path;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &programData)))
        path = std::wstring(programData) + L"\\ZEVUpdate";
    ::CoTaskMemFree(programData);
    return path;
}

// Made with an access list of its own, not inherited: SYSTEM and the
// administrators only. %ProgramData% lets every user make folders, so a
// folder found there must also belong to the administrators or SYSTEM.
FsResult openPrivateBase(SafeDir &out)
{
    const std::wstring path = privateBasePath();
    if (path.empty())
        return failure(FsStatus::NotFound, ERROR_PATH_NOT_FOUND);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", SDDL_REVISION_1, &descriptor, nullptr))
        return lastError();
    SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
    if (!::CreateDirectoryW(path.c_str(), &security) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        const FsResult result = lastError();
        ::LocalFree(descriptor);
        return result;
    }
    ::LocalFree(descriptor);
    FsResult result = SafeDir::openTop(path, out);
    if (!result.ok())
        return result;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR found = nullptr;
    const DWORD code = ::GetSecurityInfo(out.handle_.get(), SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                         nullptr, &found);
    const bool trusted = code == ERROR_SUCCESS && owner && isTrustedOwner(owner);
    if (found)
        ::LocalFree(found);
    if (!trusted) {
        out = SafeDir();
        FsResult refused = failure(FsStatus::WrongOwner, code == ERROR_SUCCESS ? ERROR_ACCESS_DENIED : code);
        LPWSTR text = nullptr;
        if (owner && ::ConvertSidToStringSidW(owner, &text)) {
            refused.text += L" (owner " + std::wstring(text) + L")";
            ::LocalFree(text);
        }
        return refused;
    }
    return {};
}

unsigned processAccountId()
{
    return 0;
}

} // namespace zev::native
