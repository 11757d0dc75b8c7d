#pragma once

#include "safedir.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <map>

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

// Decides whether an opened file may be taken, from what it is.
using FileCheck = std::function<platform::FsResult(const platform::FileFacts &facts)>;

// Reads a whole small file (at most `limit` bytes) from `dir`; a link or
// anything but a regular file is refused, and with `accept` whatever it
// refuses.
platform::FsResult readSmallFile(const platform::SafeDir &dir, const QString &relative,
                                 qint64 limit, QByteArray &bytes, const FileCheck &accept = {});

// Writes `bytes` whole as `name` in `dir`.
bool writeWholeFile(const platform::SafeDir &dir, const QString &name, const QByteArray &bytes,
                    const platform::NewEntryRights &rights, QString &error);

// The temporary name a new file has until it is complete.
QString partialName(const QString &name);
