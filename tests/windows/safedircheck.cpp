// The elevated tool's file primitive on Win32: descriptor-style walks,
// whole-file replacement, removal by handle, the private base's access list.
#include "check.h"
#include "safedir_p.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>

namespace wincheck {
namespace {

using zev::native::FileFacts;
using zev::native::FsStatus;
using zev::native::NewEntryRights;
using zev::native::SafeDir;
using zev::native::SafeFile;

bool writeThrough(const SafeDir &dir, const std::wstring &name, const std::string &bytes)
{
    SafeFile file;
    zev::native::FsResult result = dir.createFile(L".part", file);
    if (!result.ok() || !file.write(bytes.data(), std::int64_t(bytes.size()), result))
        return false;
    file = SafeFile();
    return dir.replace(L".part", name).ok();
}

std::string contents(const SafeDir &dir, const std::wstring &relative)
{
    SafeFile file;
    FileFacts facts;
    if (!dir.openFile(relative, file, facts).ok() || !facts.regular)
        return "<unreadable>";
    std::string bytes;
    char piece[256];
    for (std::int64_t got; (got = file.read(piece, sizeof piece)) > 0;)
        bytes.append(piece, size_t(got));
    return bytes;
}

bool exists(const std::wstring &path)
{
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Every step below a held folder goes through its handle. When the path
// that led to the folder leads elsewhere afterwards (its parent renamed and
// another put in its place, as a user who owns the parent could do; on
// Windows also a junction), creation, rename and removal still happen in
// the held folder, and the folder the path names now is never touched.
void checkByHandle(const std::wstring &workDir)
{
    const std::wstring parent = workDir + L"\\p", held = parent + L"\\held";
    ::CreateDirectoryW(parent.c_str(), nullptr);
    ::CreateDirectoryW(held.c_str(), nullptr);
    SafeDir top;
    const bool opened = SafeDir::openTop(held, top).ok();
    const std::wstring movedParent = workDir + L"\\p-moved";
    if (!opened || !::MoveFileW(parent.c_str(), movedParent.c_str()) ||
        !::CreateDirectoryW(parent.c_str(), nullptr) ||
        !::CreateDirectoryW(held.c_str(), nullptr)) {
        check(opened, "safedir: the parent of a held folder cannot be swapped here (not checked)");
        return;
    }
    const std::wstring real = movedParent + L"\\held", decoy = held;
    // Windows completes each step in the held folder. Wine finds some of
    // them through the folder's old path: it refuses a rename's new name
    // and a new folder's volume, and a removal it reports done leaves the
    // file in place. Either way the folder the path names now is never
    // touched, which the old path-based steps did.
    const auto step = [&](const std::string &what, const zev::native::FsResult &result,
                          bool doneInHeld, bool otherUntouched) {
        check(otherUntouched, "safedir: after a redirect, " + what,
              !result.ok() ? "refused: " + utf8(result.text)
              : doneInHeld ? std::string("done in the held folder")
                           : std::string("reported done, held folder unchanged"));
    };
    SafeFile file;
    zev::native::FsResult result = top.createFile(L"w.dll", file);
    if (result.ok())
        file.write("held", 4, result);
    file = SafeFile();
    check(result.ok() && exists(real + L"\\w.dll") && !exists(decoy + L"\\w.dll"),
          "safedir: after a redirect, a new file is made in the held folder", utf8(result.text));
    SafeDir inner;
    result = top.openDir(L"n", true, NewEntryRights{}, inner);
    step("a new folder is never made in the other folder", result, exists(real + L"\\n"),
         !exists(decoy + L"\\n"));
    result = top.replace(L"w.dll", L"v.dll");
    step("a rename never reaches the other folder", result, exists(real + L"\\v.dll"),
         !exists(decoy + L"\\v.dll"));
    const std::wstring kept = exists(real + L"\\v.dll") ? L"v.dll" : L"w.dll";
    writeFile(decoy + L"\\" + kept, "decoy", 5);
    ::CreateDirectoryW((decoy + L"\\n").c_str(), nullptr);
    writeFile(decoy + L"\\n\\x.dll", "decoy", 5);
    result = top.removeFile(kept);
    step("a removal never reaches the other folder", result, !exists(real + L"\\" + kept),
         exists(decoy + L"\\" + kept));
    inner = SafeDir();
    result = top.removeTree(L"n");
    step("a tree removal never reaches the other folder", result, !exists(real + L"\\n"),
         exists(decoy + L"\\n\\x.dll"));
    // Held without delete sharing: the folder itself cannot be renamed away.
    check(!::MoveFileW(real.c_str(), (movedParent + L"\\gone").c_str()) && exists(real),
          "safedir: a held folder cannot be renamed away");
    top = SafeDir();
}

// The names beside the private base that a squatted one was moved to.
std::vector<std::wstring> movedAside(const std::wstring &basePath)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileW((basePath + L".moved-*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return names;
    do
        names.push_back(found.cFileName);
    while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return names;
}

// Any user may make folders in %ProgramData%. A private base that someone
// else made first (a folder that grants everyone full access, or a plain
// file) is moved aside whole, and the folder is made anew without what was
// planted in it. Wine then refuses the new folder too: it gives every
// folder to its one user, whatever owner is asked for.
void checkSquattedBase()
{
    const std::wstring basePath = zev::native::privateBasePath();
    const std::wstring programData = directoryOf(basePath);
    for (const bool asFile : {false, true}) {
        removeTree(basePath);
        ::DeleteFileW(basePath.c_str());
        if (asFile) {
            writeFile(basePath, "planted", 7);
        } else {
            ::CreateDirectoryW(basePath.c_str(), nullptr);
            writeFile(basePath + L"\\planted.dll", "planted", 7);
            PSECURITY_DESCRIPTOR open = nullptr;
            PACL everyone = nullptr;
            BOOL present = FALSE, defaulted = FALSE;
            if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;WD)", 1,
                                                                       &open, nullptr) &&
                ::GetSecurityDescriptorDacl(open, &present, &everyone, &defaulted))
                ::SetNamedSecurityInfoW(const_cast<wchar_t *>(basePath.c_str()), SE_FILE_OBJECT,
                                        DACL_SECURITY_INFORMATION |
                                            PROTECTED_DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, everyone, nullptr);
            if (open)
                ::LocalFree(open);
        }
        const std::vector<std::wstring> before = movedAside(basePath);
        SafeDir base;
        const zev::native::FsResult opened = zev::native::openPrivateBase(base);
        base = SafeDir();
        std::wstring aside;
        for (const std::wstring &name : movedAside(basePath)) {
            if (std::find(before.begin(), before.end(), name) == before.end())
                aside = programData + L"\\" + name;
        }
        const DWORD made = ::GetFileAttributesW(basePath.c_str());
        std::vector<unsigned char> planted;
        const bool keptWhole =
            readFile(asFile ? aside : aside + L"\\planted.dll", planted) && planted.size() == 7;
        check(!aside.empty() && keptWhole && made != INVALID_FILE_ATTRIBUTES &&
                  (made & FILE_ATTRIBUTE_DIRECTORY) &&
                  ::GetFileAttributesW((basePath + L"\\planted.dll").c_str()) ==
                      INVALID_FILE_ATTRIBUTES &&
                  (opened.ok() || opened.status == FsStatus::WrongOwner),
              std::string("safedir: a private base made first by another account (") +
                  (asFile ? "a file" : "a folder open to everyone") +
                  ") is moved aside whole and made anew",
              utf8(aside) + " " + utf8(opened.text));
    }
}

} // namespace

// A batch oplock that its holder never acknowledges must not hold the
// primitive: the open ends at once as "in use". The open runs in a thread
// of its own so that a fault shows as a failed check, not a hung run.
void checkOplockedEntry(const std::wstring &workDir)
{
    const std::wstring path = workDir + L"\\oplocked.dll";
    writeFile(path, "held", 4);
    Handle holder(::CreateFileW(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    const BOOL done = ::DeviceIoControl(holder.get(), FSCTL_REQUEST_BATCH_OPLOCK, nullptr, 0,
                                        nullptr, 0, nullptr, &overlapped);
    if (done || ::GetLastError() != ERROR_IO_PENDING) {
        check(true, "safedir: no batch oplock granted here (wine); nothing to hold an open");
        ::CancelIo(holder.get());
        return;
    }
    struct Open
    {
        std::wstring dir;
        bool refused = false;
    } open{workDir};
    Handle opener(::CreateThread(
        nullptr, 0,
        [](void *parameter) -> DWORD {
            auto *open = static_cast<Open *>(parameter);
            SafeDir dir;
            SafeFile file;
            FileFacts facts;
            open->refused = SafeDir::openTop(open->dir, dir).ok() &&
                            !dir.openFile(L"oplocked.dll", file, facts).ok();
            return 0;
        },
        &open, 0, nullptr));
    const bool ended = ::WaitForSingleObject(opener.get(), 5000) == WAIT_OBJECT_0;
    check(ended && open.refused, "safedir: an entry under an unacknowledged oplock is refused at once",
          ended ? "" : "the open waited for the oplock break");
    if (!ended)
        ::TerminateThread(opener.get(), 1);
    ::CancelIo(holder.get());
}

void checkSafeDir(const std::wstring &workDir)
{
    checkOplockedEntry(workDir);
    SafeDir top;
    check(SafeDir::openTop(workDir, top).ok(), "safedir: opens a top folder");
    SafeDir sub;
    check(top.openDir(L"a/b", true, NewEntryRights{}, sub).ok(), "safedir: makes and walks a/b");
    check(writeThrough(sub, L"f.dll", "first") && contents(top, L"a/b/f.dll") == "first",
          "safedir: a new file appears whole under its name");
    check(writeThrough(sub, L"f.dll", "second") && contents(top, L"a\\b\\f.dll") == "second",
          "safedir: a rename replaces an existing file");
    // An open reader keeps delete sharing away from nobody: the rename over
    // a file that is open without delete sharing must fail, as for a
    // program still in use.
    {
        Handle inUse(::CreateFileW((workDir + L"\\a\\b\\f.dll").c_str(), GENERIC_READ,
                                   FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        check(inUse.valid() && !writeThrough(sub, L"f.dll", "third"),
              "safedir: a file in use is not replaced");
    }
    check(contents(top, L"a/b/f.dll") == "second", "safedir: the file in use keeps its bytes");
    check(sub.flush().ok() && top.flush().ok(), "safedir: a folder's files reach the disk");
    check(sub.removeFile(L".part").ok() &&
              ::GetFileAttributesW((workDir + L"\\a\\b\\.part").c_str()) == INVALID_FILE_ATTRIBUTES,
          "safedir: a leftover temporary name is removed");

    SafeDir escape;
    check(top.openDir(L"a/../..", false, NewEntryRights{}, escape).status != FsStatus::Ok,
          "safedir: \"..\" is refused");
    SafeFile stream;
    FileFacts facts;
    check(!sub.openFile(L"f.dll:hidden", stream, facts).ok(), "safedir: a stream name is refused");
    // Names Windows would turn into another entry: f.dll itself exists, and
    // each spelling below reaches it (or would) but is refused before that.
    for (const std::wstring &alias :
         {std::wstring(L"f.dll."), std::wstring(L"f.dll "), std::wstring(L"F~1.DLL"),
          std::wstring(L"f.dll::$DATA"), std::wstring(L"f.dll\0", 6), std::wstring(L"f\x01.dll")}) {
        SafeFile reached;
        FileFacts reachedFacts;
        check(!sub.openFile(alias, reached, reachedFacts).ok() && !sub.removeFile(alias).ok(),
              "safedir: the alias " + shown(alias) + " is refused");
    }
    // One file under two spellings is one file by its identity.
    FileFacts byName, byCase;
    check(sub.entryFacts(L"f.dll", byName).ok() && sub.entryFacts(L"F.DLL", byCase).ok() &&
              byName.fileId == byCase.fileId && byName.device == byCase.device,
          "safedir: letter case reaches the same file identity");

    // Folders held open (sub and the folders above it) cannot be removed.
    sub = SafeDir();
    FileFacts dirFacts;
    check(top.entryFacts(L"a", dirFacts).ok() && dirFacts.directory,
          "safedir: facts of an entry without following it");
    check(top.removeFile(L"missing").ok(), "safedir: a missing entry counts as removed");
    check(top.removeFile(L"a").status == FsStatus::WrongType,
          "safedir: removeFile refuses a folder");
    const zev::native::FsResult removed = top.removeTree(L"a");
    check(removed.ok() &&
              ::GetFileAttributesW((workDir + L"\\a").c_str()) == INVALID_FILE_ATTRIBUTES,
          "safedir: removes a tree by handles", utf8(removed.text));

    bool held = false, second = true;
    SafeDir again;
    check(top.tryLock(held).ok() && held, "safedir: takes the guard");
    check(SafeDir::openTop(workDir, again).ok() && again.tryLock(second).ok() && !second,
          "safedir: a second holder is kept out");

    // Symbolic links and junctions need privileges or file systems that
    // wine does not offer; where one can be made, it must be refused.
    const std::wstring link = workDir + L"\\link";
    if (::CreateSymbolicLinkW(link.c_str(), workDir.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY)) {
        SafeDir through;
        const zev::native::FsResult walked = top.openDir(L"link", false, NewEntryRights{}, through);
        // Windows says Link; wine, which keeps links as unix links, says not found.
        check(!walked.ok(), "safedir: a directory link is not followed",
              "status " + std::to_string(int(walked.status)) + " " + utf8(walked.text));
        check(top.removeTree(L"link").ok() &&
                  ::GetFileAttributesW(workDir.c_str()) != INVALID_FILE_ATTRIBUTES,
              "safedir: a link is removed itself, not its target");
    } else {
        check(true, "safedir: symbolic links cannot be made here (not checked)");
    }

    checkByHandle(workDir);

    // Wine makes the folder as its own user whatever owner is asked for, and
    // the base then refuses it, as it must refuse one that a user made first.
    SafeDir base;
    const zev::native::FsResult opened = zev::native::openPrivateBase(base);
    check(opened.ok() || opened.status == FsStatus::WrongOwner,
          "safedir: private base opens, or is refused for its owner",
          utf8(zev::native::privateBasePath()) + " " + utf8(opened.text));
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring basePath = zev::native::privateBasePath();
    const DWORD code = ::GetNamedSecurityInfoW(
        basePath.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
        &owner, nullptr, &dacl, nullptr, &descriptor);
    bool onlyAdmins = code == ERROR_SUCCESS && dacl && dacl->AceCount > 0;
    for (DWORD i = 0; onlyAdmins && i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE *ace = nullptr;
        if (!::GetAce(dacl, i, reinterpret_cast<void **>(&ace)))
            onlyAdmins = false;
        else if (ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE) {
            PSID sid = &ace->SidStart;
            onlyAdmins = ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
                         ::IsWellKnownSid(sid, WinLocalSystemSid);
        }
    }
    // Wine keeps no access lists of its own on files: checked where the
    // folder got the owner it was made with.
    if (opened.ok())
        check(onlyAdmins, "safedir: private base grants SYSTEM and administrators only",
              "GetNamedSecurityInfo " + std::to_string(code));
    else
        check(true, "safedir: private base access list not kept by wine (not checked)");
    if (descriptor)
        ::LocalFree(descriptor);
    base = SafeDir();
    checkSquattedBase();
}

} // namespace wincheck
