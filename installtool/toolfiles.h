#pragma once

#include "safedir.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <map>

struct ToolContext;

// Reads the next piece of a source into `buffer`: bytes read, 0 at the end,
// -1 on failure.
using SourceReader = std::function<qint64(char *buffer, qint64 size)>;

// Reads `file` from where it stands; it must outlive the reader.
SourceReader readerOf(platform::SafeFile &file);

// What a new file must be: digests (empty texts are not checked) and its
// exact size. The source is never read past that size, so a file that grows
// or was made huge cannot fill the disk before its digest is compared.
struct ExpectedDigests
{
    QString md5;
    QString sha256;
    qint64 size = -1; // -1: not known, not bounded
};

// Puts a new file `name` into `dir` whole: written under a temporary name
// beside it, checked, given the modes and owner of `rights`, then renamed
// over the old one, right after `beforeRename` (when given) succeeds.
// Nothing of it stays behind when it fails.
bool installFile(const SourceReader &source, const platform::SafeDir &dir, const QString &name,
                 const platform::NewEntryRights &rights, bool executable,
                 const ExpectedDigests &expected, QString &error,
                 const std::function<platform::FsResult()> &beforeRename = {});

// Splits "a/b/c.dll" into the directory "a/b" and the name "c.dll".
void splitPath(const QString &relative, QString &directory, QString &name);

// The folders below one open directory that a pass works in, each walked
// (and made, with `create`) once: a release's files lie in a few folders,
// and each handle stays bound to the folder it first reached.
class OpenedDirs
{
public:
    OpenedDirs(const platform::SafeDir &top, bool create, const platform::NewEntryRights &rights)
        : top(top), create(create), rights(rights)
    {
    }
    // The folder `relative` ("" is the top itself); null, with `result`
    // saying why, when it cannot be opened.
    const platform::SafeDir *dir(const QString &relative, platform::FsResult &result);

private:
    const platform::SafeDir &top;
    bool create;
    platform::NewEntryRights rights;
    std::map<QString, platform::SafeDir> opened;
};

// Opens a staged file with the user's rights and accepts it only as the
// user could have made it: a regular file of theirs, linked once, reached
// through no link. `stagedDirs` are folders below the staging directory.
platform::FsResult openStagedFile(const ToolContext &context, OpenedDirs &stagedDirs,
                                  const QString &relative, platform::SafeFile &file,
                                  platform::FileFacts &facts);
platform::FsResult openStagedFile(const ToolContext &context, const QString &relative,
                                  platform::SafeFile &file, platform::FileFacts &facts);

// Reads a whole small file (at most `limit` bytes) from `dir`; a link or
// anything but a regular file is refused, and with `walletOf` whatever
// checkWalletFile refuses.
platform::FsResult readSmallFile(const platform::SafeDir &dir, const QString &relative,
                                 qint64 limit, QByteArray &bytes,
                                 const ToolContext *walletOf = nullptr);

// A wallet-side file that the tool reads or saves: a regular file linked
// once, of root, the wallet folder's owner or the user the tool works for.
// Any other may be a root-only file that a user linked or moved into a
// folder of theirs below the wallet (a hard link needs no rights on its
// file where fs.protected_hardlinks is 0), to have it handed back through
// a backup and a rollback or the kept lines of the state file.
platform::FsResult checkWalletFile(const ToolContext &context, const platform::FileFacts &facts);
// readSmallFile from the wallet directory, with those checks.
platform::FsResult readWalletFile(const ToolContext &context, const QString &relative,
                                  qint64 limit, QByteArray &bytes);

// Writes `bytes` whole as `name` in `dir`.
bool writeWholeFile(const platform::SafeDir &dir, const QString &name, const QByteArray &bytes,
                    const platform::NewEntryRights &rights, QString &error);

// The temporary name a new file has until it is complete.
QString partialName(const QString &name);
