#include "accesslist_p.h"
#include "detachedstart_p.h"
#include "entryname_p.h"
#include "fileversion_p.h"
#include "safedir_p.h"

#include <windows.h>

#include <winternl.h>

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

namespace zev::native {
namespace {

constexpr NTSTATUS statusInvalidParameter = NTSTATUS(0xC000000DL);
constexpr NTSTATUS statusNameInvalid = NTSTATUS(0xC0000033L);
// A success code: the open went through while another handle's oplock is
// being broken (FILE_COMPLETE_IF_OPLOCKED).
constexpr NTSTATUS statusOplockBreakInProgress = NTSTATUS(0x00000108L);
constexpr NTSTATUS statusNameNotFound = NTSTATUS(0xC0000034L);
constexpr NTSTATUS statusPathNotFound = NTSTATUS(0xC000003AL);
constexpr NTSTATUS statusSharingViolation = NTSTATUS(0xC0000043L);
constexpr NTSTATUS statusAccessDenied = NTSTATUS(0xC0000022L);

FsResult failure(FsStatus status, DWORD code)
{
    wchar_t *text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::wstring message =
        length > 0 && text ? std::wstring(text, length) : L"error " + std::to_wstring(code);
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

FsResult fromStatus(NTSTATUS status)
{
    return fromError(::RtlNtStatusToDosError(status));
}

// FILE_FLAG_OPEN_REPARSE_POINT: a junction or symbolic link is opened
// itself, never what it points to; the caller then refuses it. Only for
// the top folder, whose path is trusted; everything below goes by handle.
HANDLE openEntry(const std::wstring &path, DWORD access, DWORD share, DWORD disposition)
{
    return ::CreateFileW(path.c_str(), access, share, nullptr, disposition,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// One entry of the folder `parent`, looked up in that folder through its
// handle and nowhere else: what happens to the path that once led there
// changes nothing. A reparse point (junction, symbolic link, mount point)
// is opened itself and refused by the caller. OBJ_DONT_REPARSE, where the
// system knows it, refuses any reparse during the lookup on top of that; a
// system without it rejects the flag as an invalid parameter.
// An entry under another program's oplock is not waited for: without
// FILE_COMPLETE_IF_OPLOCKED the open would block until that program
// acknowledged the break, which a user's program holding a batch oplock
// never need do, and the elevated tool would stop mid-install, its lock
// held. Such an entry counts as in use by another program.
NTSTATUS openAt(HANDLE parent, const std::wstring &name, ACCESS_MASK access, ULONG share,
                ULONG disposition, ULONG options, Handle &out, void *security = nullptr)
{
    if (name.empty() || name.size() > 255)
        return statusNameInvalid;
    UNICODE_STRING text;
    text.Buffer = const_cast<wchar_t *>(name.c_str());
    text.Length = USHORT(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    NTSTATUS status = statusInvalidParameter;
    for (const ULONG noReparse : {ULONG(OBJ_DONT_REPARSE), ULONG(0)}) {
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE | noReparse, parent,
                                   security);
        IO_STATUS_BLOCK io{};
        HANDLE handle = nullptr;
        status = ::NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr,
                                FILE_ATTRIBUTE_NORMAL, share, disposition,
                                options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT |
                                    FILE_COMPLETE_IF_OPLOCKED,
                                nullptr, 0);
        if (status == statusOplockBreakInProgress) {
            ::CloseHandle(handle);
            return statusSharingViolation;
        }
        if (NT_SUCCESS(status))
            out = Handle(handle);
        if (status != statusInvalidParameter)
            break;
    }
    return status;
}

FileFacts factsOf(const BY_HANDLE_FILE_INFORMATION &info)
{
    FileFacts facts;
    const bool reparse = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    facts.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    facts.regular = !facts.directory && !reparse;
    facts.links = info.nNumberOfLinks;
    facts.size = std::int64_t((std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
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

// What a held folder is opened with. Without delete sharing nobody can
// rename or remove it while it is held, so its path keeps naming it (for
// messages and volume queries). Write sharing stays: on Windows a rename
// into a folder opens that folder for writing, so without it the tool's
// own renames into its held folders would fail.
constexpr ACCESS_MASK heldFolderAccess =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL;
constexpr ULONG heldFolderSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;

FsResult checkPlainFolder(Handle &handle, Handle &out)
{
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

// One folder below `parent`, made when missing and `create` is set (it
// then inherits the access list of `parent`).
FsResult openChildDir(HANDLE parent, const std::wstring &name, bool create, Handle &out)
{
    Handle handle;
    const NTSTATUS status = openAt(parent, name, heldFolderAccess, heldFolderSharing,
                                   create ? FILE_OPEN_IF : FILE_OPEN, FILE_DIRECTORY_FILE, handle);
    if (!NT_SUCCESS(status))
        return fromStatus(status);
    return checkPlainFolder(handle, out);
}

// Removes the entry behind an open handle (opened with DELETE and without
// following it): a link or junction goes itself, never its target. POSIX
// semantics, where the system has them, take the name away at once even
// while others still have the file open; elsewhere the entry goes when the
// last handle to it closes (this one is closed right here).
FsResult deleteByHandle(Handle &entry)
{
    // FileDispositionInfoEx (21) with its delete and POSIX flags: Windows 10
    // 1607 and later; older systems refuse the class.
    DWORD posix = 0x1 | 0x2;
    FILE_DISPOSITION_INFO classic{TRUE};
    const bool marked =
        ::SetFileInformationByHandle(entry.get(), FILE_INFO_BY_HANDLE_CLASS(21), &posix,
                                     sizeof posix) ||
        ::SetFileInformationByHandle(entry.get(), FileDispositionInfo, &classic, sizeof classic);
    const FsResult result = marked ? FsResult{} : lastError();
    entry.reset();
    return result;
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
             info = reinterpret_cast<FILE_ID_BOTH_DIR_INFO *>(
                 reinterpret_cast<unsigned char *>(info) + info->NextEntryOffset)) {
            const std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..")
                names.push_back(name);
            if (info->NextEntryOffset == 0)
                break;
        }
    }
    return names;
}

// Flushes every file below a folder, one by one; links are not walked. A
// file that this process may not open for writing (a running program, one
// its account may not change) holds nothing it wrote, and is passed over.
bool flushEach(HANDLE folder, int depth)
{
    bool all = true;
    for (const std::wstring &name : listEntries(folder)) {
        Handle entry;
        FileFacts facts;
        bool reparse = false;
        const NTSTATUS opened =
            openAt(folder, name, FILE_GENERIC_WRITE | FILE_LIST_DIRECTORY,
                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0, entry);
        if (opened == statusSharingViolation || opened == statusAccessDenied)
            continue;
        if (!NT_SUCCESS(opened) || !examine(entry.get(), facts, reparse).ok()) {
            all = false;
            continue;
        }
        if (reparse)
            continue;
        if (facts.directory)
            all = depth < 64 && flushEach(entry.get(), depth + 1) && all;
        else
            all = ::FlushFileBuffers(entry.get()) && all;
    }
    return all;
}

FsResult removeTreeAt(HANDLE parent, const std::wstring &name, int depth)
{
    Handle entry;
    const NTSTATUS status =
        openAt(parent, name, DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
               FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0, entry);
    if (status == statusNameNotFound || status == statusPathNotFound)
        return {};
    if (!NT_SUCCESS(status))
        return fromStatus(status);
    FileFacts facts;
    bool reparse = false;
    FsResult result = examine(entry.get(), facts, reparse);
    if (!result.ok())
        return result;
    // A link, or a junction to a folder elsewhere, goes itself.
    if (reparse || !facts.directory)
        return deleteByHandle(entry);
    if (depth > 256)
        return failure(FsStatus::Failed, ERROR_CANT_RESOLVE_FILENAME);
    // The folder is held without delete sharing while it is emptied; its
    // entries are listed and opened through that handle.
    for (const std::wstring &child : listEntries(entry.get())) {
        const FsResult removed = removeTreeAt(entry.get(), child, depth + 1);
        if (!removed.ok() && result.ok())
            result = removed;
    }
    if (!result.ok())
        return result;
    return deleteByHandle(entry);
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
FsResult SafeFile::grantRead(unsigned)
{
    return failure(FsStatus::Failed, ERROR_NOT_SUPPORTED);
}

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
    Handle handle(
        openEntry(native, heldFolderAccess | SYNCHRONIZE, heldFolderSharing, OPEN_EXISTING));
    if (!handle.valid())
        return lastError();
    const FsResult opened = checkPlainFolder(handle, out.handle_);
    if (!opened.ok())
        return opened;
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
        Handle next;
        const FsResult result = openChildDir(current.get(), name, create, next);
        if (!result.ok())
            return result;
        chain.push_back(std::make_shared<Handle>(std::move(current)));
        current = std::move(next);
        path += L"\\" + name;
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
    // No write or delete sharing: nobody changes or swaps it while it is read.
    Handle file;
    const NTSTATUS status = openAt(parent.handle_.get(), leaf, FILE_GENERIC_READ, FILE_SHARE_READ,
                                   FILE_OPEN, FILE_SEQUENTIAL_ONLY, file);
    if (!NT_SUCCESS(status))
        return fromStatus(status);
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
    Handle file;
    const NTSTATUS status =
        openAt(handle_.get(), single, FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE, 0,
               FILE_CREATE, FILE_NON_DIRECTORY_FILE, file);
    if (!NT_SUCCESS(status))
        return fromStatus(status);
    out.handle_ = std::move(file);
    return {};
}

// The entry is opened by name in this folder, renamed through its handle,
// and its new name is looked up relative to this folder's handle as well.
FsResult SafeDir::replace(const std::wstring &from, const std::wstring &to) const
{
    return moveTo(from, *this, to);
}

FsResult SafeDir::moveTo(const std::wstring &from, const SafeDir &target, const std::wstring &to) const
{
    std::wstring a, b;
    if (!singleName(from, a) || !singleName(to, b))
        return failure(FsStatus::WrongType, ERROR_INVALID_NAME);
    FileFacts facts;
    const FsResult found = target.entryFacts(b, facts);
    if (found.ok() && facts.directory)
        return failure(FsStatus::WrongType, ERROR_DIRECTORY);
    Handle entry;
    NTSTATUS status = openAt(handle_.get(), a, DELETE | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                             FILE_NON_DIRECTORY_FILE, entry);
    if (!NT_SUCCESS(status))
        return fromStatus(status);
    // A link at the target is replaced itself; its target is never written.
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + b.size() * sizeof(wchar_t));
    auto *rename = reinterpret_cast<FILE_RENAME_INFO *>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = target.handle_.get();
    rename->FileNameLength = DWORD(b.size() * sizeof(wchar_t));
    b.copy(rename->FileName, b.size());
    IO_STATUS_BLOCK io{};
    status = ::NtSetInformationFile(entry.get(), &io, rename, ULONG(buffer.size()),
                                    FileRenameInformation);
    return NT_SUCCESS(status) ? FsResult{} : fromStatus(status);
}

bool SafeDir::canMoveTo(const SafeDir &target) const
{
    FileFacts mine, theirs;
    return facts(mine).ok() && target.facts(theirs).ok() && mine.device == theirs.device;
}

FsResult SafeDir::removeFile(const std::wstring &name) const
{
    std::wstring single;
    if (!singleName(name, single))
        return failure(FsStatus::WrongType, ERROR_INVALID_NAME);
    Handle entry;
    const NTSTATUS status =
        openAt(handle_.get(), single, DELETE | FILE_READ_ATTRIBUTES,
               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0, entry);
    if (status == statusNameNotFound || status == statusPathNotFound)
        return {};
    if (!NT_SUCCESS(status))
        return fromStatus(status);
    FileFacts facts;
    bool reparse = false;
    const FsResult examined = examine(entry.get(), facts, reparse);
    if (!examined.ok())
        return examined;
    if (facts.directory && !reparse)
        return failure(FsStatus::WrongType, ERROR_DIRECTORY);
    return deleteByHandle(entry);
}

FsResult SafeDir::removeTree(const std::wstring &name) const
{
    std::wstring single;
    if (!singleName(name, single))
        return failure(FsStatus::WrongType, ERROR_INVALID_NAME);
    return removeTreeAt(handle_.get(), single, 0);
}

FsResult SafeDir::entryFacts(const std::wstring &name, FileFacts &facts) const
{
    std::wstring single;
    if (!singleName(name, single))
        return failure(FsStatus::WrongType, ERROR_INVALID_NAME);
    Handle entry;
    const NTSTATUS status =
        openAt(handle_.get(), single, FILE_READ_ATTRIBUTES,
               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0, entry);
    if (!NT_SUCCESS(status))
        return fromStatus(status);
    bool reparse = false;
    const FsResult examined = examine(entry.get(), facts, reparse);
    if (examined.ok() && reparse)
        return failure(FsStatus::Link, ERROR_CANT_ACCESS_FILE);
    return examined;
}

// What the volume behind this folder's handle leaves to this process's
// account (quotas included).
FsResult SafeDir::spaceForUsers(std::uint64_t &bytes) const
{
    FILE_FS_FULL_SIZE_INFORMATION size{};
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = ::NtQueryVolumeInformationFile(handle_.get(), &io, &size, sizeof size,
                                                           FileFsFullSizeInformation);
    if (!NT_SUCCESS(status))
        return fromStatus(status);
    bytes = std::uint64_t(size.CallerAvailableAllocationUnits.QuadPart) *
            size.SectorsPerAllocationUnit * size.BytesPerSector;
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
    return flushEach(handle_.get(), 0) ? FsResult{} : lastError();
}

// A guard file in the folder, opened without any sharing and held open.
FsResult SafeDir::tryLock(bool &held) const
{
    held = false;
    Handle guard;
    const NTSTATUS status = openAt(handle_.get(), L"guard", FILE_GENERIC_READ | FILE_GENERIC_WRITE,
                                   0, FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE, guard);
    if (status == statusSharingViolation)
        return {};
    if (!NT_SUCCESS(status))
        return fromStatus(status);
    FileFacts facts;
    bool reparse = false;
    const FsResult examined = examine(guard.get(), facts, reparse);
    if (!examined.ok())
        return examined;
    if (reparse)
        return failure(FsStatus::Link, ERROR_CANT_ACCESS_FILE);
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
    // Libraries loaded from here on come from System32 only, never from
    // the program's folder or the current one (the program is linked
    // statically; this covers what the system loads by name).
    ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    return true;
}

// Elevated, the tool's place is the machine's (%ProgramData%); unelevated
// (a wallet folder its user may write) it works for that user alone, in
// their own %LOCALAPPDATA%, as the POSIX tool does in its account's home.
std::wstring privateBasePath()
{
    PWSTR known = nullptr;
    std::wstring path;
    const KNOWNFOLDERID &top =
        elevatedWithinAccount() ? FOLDERID_ProgramData : FOLDERID_LocalAppData;
    if (SUCCEEDED(::SHGetKnownFolderPath(top, 0, nullptr, &known)))
        path = std::wstring(known) + L"\\ZEVUpdate";
    ::CoTaskMemFree(known);
    return path;
}

namespace {

// Moves the entry behind `entry` (opened with DELETE, not followed) aside
// within `parent`, under a name no one else uses: it stays whole for an
// administrator to look at, and its name is free.
FsResult moveAside(Handle &entry, HANDLE parent, const std::wstring &name)
{
    const std::wstring aside = name + L".moved-" + std::to_wstring(::GetTickCount64()) + L"-" +
                               std::to_wstring(::GetCurrentProcessId());
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + aside.size() * sizeof(wchar_t));
    auto *rename = reinterpret_cast<FILE_RENAME_INFO *>(buffer.data());
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = parent;
    rename->FileNameLength = DWORD(aside.size() * sizeof(wchar_t));
    aside.copy(rename->FileName, aside.size());
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = ::NtSetInformationFile(entry.get(), &io, rename, ULONG(buffer.size()),
                                                   FileRenameInformation);
    entry.reset();
    return NT_SUCCESS(status) ? FsResult{} : fromStatus(status);
}

FsResult refusedFolder(const std::wstring &why)
{
    FsResult refused = failure(FsStatus::WrongOwner, ERROR_ACCESS_DENIED);
    refused.text += L" (" + why + L")";
    return refused;
}

} // namespace

// %ProgramData% lets every user make folders, so the name may have been
// taken first. What is found there is used only when nobody but the
// administrators may change it; anything else (another owner, a grant to
// another account, a file, a link) is moved aside and the folder made anew,
// with an access list of its own, not inherited: SYSTEM and the
// administrators only. Everything goes through the handle of %ProgramData%.
std::wstring sharedLogBasePath()
{
    return {};
}

FsResult openSharedLogBase(SafeDir &)
{
    return failure(FsStatus::NotFound, ERROR_PATH_NOT_FOUND);
}

FsResult openPrivateBase(SafeDir &out)
{
    const std::wstring path = privateBasePath();
    const size_t cut = path.find_last_of(L'\\');
    if (path.empty() || cut == std::wstring::npos)
        return failure(FsStatus::NotFound, ERROR_PATH_NOT_FOUND);
    const std::wstring name = path.substr(cut + 1);
    SafeDir programData;
    FsResult result = SafeDir::openTop(path.substr(0, cut), programData);
    if (!result.ok())
        return result;
    // The user's own profile: only they (and the administrators) can make
    // or change anything there, and nothing here is more than theirs.
    if (!elevatedWithinAccount())
        return programData.openDir(name, true, NewEntryRights{}, out);
    const HANDLE parent = programData.handle_.get();

    Handle found;
    NTSTATUS status =
        openAt(parent, name, heldFolderAccess, heldFolderSharing, FILE_OPEN, 0, found);
    if (NT_SUCCESS(status)) {
        FileFacts facts;
        bool reparse = false;
        std::wstring why;
        result = examine(found.get(), facts, reparse);
        if (!result.ok())
            return result;
        if (facts.directory && !reparse && onlyAdministratorsMayChange(found.get(), why)) {
            out.handle_ = std::move(found);
            out.path_ = path;
            out.ancestors_.clear();
            return {};
        }
        // Whatever has the name now goes aside, with its contents.
        found.reset();
        Handle aside;
        status =
            openAt(parent, name, DELETE | FILE_READ_ATTRIBUTES,
                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0, aside);
        if (!NT_SUCCESS(status) || !(result = moveAside(aside, parent, name)).ok())
            return NT_SUCCESS(status) ? result : fromStatus(status);
    } else if (status != statusNameNotFound) {
        return fromStatus(status);
    }

    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", SDDL_REVISION_1, &descriptor, nullptr))
        return lastError();
    Handle made;
    status = openAt(parent, name, heldFolderAccess, heldFolderSharing, FILE_CREATE,
                    FILE_DIRECTORY_FILE, made, descriptor);
    ::LocalFree(descriptor);
    if (!NT_SUCCESS(status))
        return fromStatus(status);
    // A system that did not give it the owner and list asked for (wine
    // gives its one user everything) is refused as well.
    std::wstring why;
    if (!onlyAdministratorsMayChange(made.get(), why))
        return refusedFolder(why);
    out.handle_ = std::move(made);
    out.path_ = path;
    out.ancestors_.clear();
    return {};
}

unsigned processAccountId()
{
    return 0;
}

} // namespace zev::native
