/*
 * Puts new files into opened directories whole and reads small ones back within a limit.
 * installFile pulls pieces from a SourceReader into a temporary neighbour while digesting them,
 * then checks size and digests, sets rights and renames it over the final name, in that order.
 * writeWholeFile feeds the same path from memory. OpenedDirs keeps the folders of a pass open for
 * its own lifetime.
 */
#include "toolfiles.h"

#include <QCryptographicHash>

#include <memory>

namespace {

constexpr qint64 pieceSize = 1 << 20;
// Past this much of one file, each written piece is sent on to the disk at
// once: the flush that must follow the pass then waits for the last pieces
// only, and the disk works while the next file is read and digested. Small
// files are left to the flush, which writes them out together.
constexpr qint64 earlyWritebackBytes = 4 << 20;

// One copy buffer for the whole run, never cleared: a fresh zero-filled one
// per file cost more than copying a small file does.
char *copyBuffer()
{
    // Each caller gets the same bytes, so two copies must not run at once, nor may a SourceReader
    // start an installFile of its own. A beforeRename step may: the loop is done with the buffer
    // by then.
    static const std::unique_ptr<char[]> buffer(new char[pieceSize]);
    return buffer.get();
}

QString hexOf(const QCryptographicHash &hash)
{
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace

SourceReader readerOf(platform::SafeFile &file)
{
    return [&file](char *buffer, qint64 size) { return file.read(buffer, size); };
}

QString partialName(const QString &name)
{
    // "c.dll" becomes ".c.dll.zevpart" in the same directory, so the last step is a rename, not a
    // copy.
    return QLatin1Char('.') + name + QStringLiteral(".zevpart");
}

void splitPath(const QString &relative, QString &directory, QString &name)
{
    // Without a slash this is -1: "c.dll" gives an empty directory, which OpenedDirs::dir takes as
    // the top, and mid(0) the whole name.
    const int slash = relative.lastIndexOf(QLatin1Char('/'));
    directory = slash < 0 ? QString() : relative.left(slash);
    name = relative.mid(slash + 1);
}

bool installFile(const SourceReader &source, const platform::SafeDir &dir, const QString &name,
                 const platform::NewEntryRights &rights, bool executable,
                 const ExpectedDigests &expected, QString &error,
                 const std::function<platform::FsResult()> &beforeRename)
{
    const QString partial = partialName(name);
    platform::SafeFile out;
    platform::FsResult result = dir.createFile(partial, out);
    if (!result.ok()) {
        error = result.text;
        return false;
    }
    QCryptographicHash md5(QCryptographicHash::Md5);
    QCryptographicHash sha256(QCryptographicHash::Sha256);
    char *const piece = copyBuffer();
    bool complete = false;
    qint64 written = 0;
    const qint64 limit = expected.size;
    // With a limit of 10 and 10 bytes written, one more byte is asked for: a source that returns 0
    // is complete, one that returns 1 makes 11 and is refused before that byte is written.
    for (;;) {
        // One byte past the limit is asked for, to tell a longer source.
        const qint64 wanted = limit < 0 ? pieceSize : qMin(pieceSize, limit - written + 1);
        const qint64 got = source(piece, wanted);
        if (got < 0) {
            error = QStringLiteral("Cannot read the source file");
            break;
        }
        if (got == 0) {
            complete = limit < 0 || written == limit;
            if (!complete)
                error = QStringLiteral("File is shorter than expected");
            break;
        }
        if (limit >= 0 && written + got > limit) {
            error = QStringLiteral("File is larger than expected");
            break;
        }
        if (!expected.md5.isEmpty())
            md5.addData(piece, int(got));
        if (!expected.sha256.isEmpty())
            sha256.addData(piece, int(got));
        result = out.write(piece, got);
        if (!result.ok()) {
            error = result.text;
            break;
        }
        written += got;
        // The total already counts this piece, so the piece starts at written - got. With full 1
        // MiB pieces the fourth is the first sent on early, from offset 3 MiB.
        if (written >= earlyWritebackBytes)
            out.startWriteback(written - got, got);
    }
    if (complete && !expected.md5.isEmpty() && hexOf(md5) != expected.md5.toLower()) {
        error = QStringLiteral("MD5 digest differs from the update list");
        complete = false;
    }
    if (complete && !expected.sha256.isEmpty() && hexOf(sha256) != expected.sha256.toLower()) {
        error = QStringLiteral("SHA-256 digest differs from the signed file index");
        complete = false;
    }
    if (complete) {
        // Rights are set while the file still has its temporary name, so it does not appear under
        // the final one with other rights.
        result = out.applyRights(rights, executable);
        if (!result.ok()) {
            error = result.text;
            complete = false;
        }
    }
    out = platform::SafeFile();
    if (complete && beforeRename) {
        result = beforeRename();
        if (!result.ok()) {
            error = result.text;
            complete = false;
        }
    }
    if (complete) {
        result = dir.replace(partial, name);
        if (result.ok())
            return true;
        error = result.text;
    }
    // Failures after createFile end here, a failed rename included; until that rename, the steps
    // above leave the old file under its name.
    dir.removeFile(partial);
    return false;
}

const platform::SafeDir *OpenedDirs::dir(const QString &relative, platform::FsResult &result)
{
    result = {};
    if (relative.isEmpty())
        return &top;
    const auto known = opened.find(relative);
    if (known != opened.end())
        return &known->second;
    platform::SafeDir dir;
    result = top.openDir(relative, create, rights, dir);
    if (!result.ok())
        return nullptr;
    // Map nodes do not move when others are added, so pointers handed out earlier stay good while
    // this object lives. A failed open is not stored, and the next call tries again.
    return &opened.emplace(relative, std::move(dir)).first->second;
}

platform::FsResult readSmallFile(const platform::SafeDir &dir, const QString &relative,
                                 qint64 limit, QByteArray &bytes, const FileCheck &accept)
{
    bytes.clear();
    platform::SafeFile file;
    platform::FileFacts facts;
    platform::FsResult result = dir.openFile(relative, file, facts);
    if (!result.ok())
        return result;
    if (accept && !(result = accept(facts)).ok())
        return result;
    if (!facts.regular)
        return {platform::FsResult::WrongType, QStringLiteral("Not a regular file")};
    if (facts.size > limit)
        return {platform::FsResult::Failed, QStringLiteral("File too large")};
    bytes.resize(int(facts.size));
    qint64 total = 0;
    // The file may grow while it is read; nothing past the limit is taken.
    while (total < limit) {
        // At the recorded size the buffer grows to look for more: a 100-byte file with a limit of
        // 1000 is read, the buffer grows to 1000, the next read returns 0, and the last resize
        // cuts it back to 100.
        if (total == bytes.size())
            bytes.resize(int(qMin(limit, total + 4096)));
        const qint64 got = file.read(bytes.data() + total, bytes.size() - total);
        if (got < 0)
            return {platform::FsResult::Failed, QStringLiteral("Cannot read the file")};
        if (got == 0)
            break;
        total += got;
    }
    bytes.resize(int(total));
    return result;
}

bool writeWholeFile(const platform::SafeDir &dir, const QString &name, const QByteArray &bytes,
                    const platform::NewEntryRights &rights, QString &error)
{
    qint64 offset = 0;
    const SourceReader fromMemory = [&](char *buffer, qint64 size) {
        const qint64 count = qMin(size, qint64(bytes.size()) - offset);
        memcpy(buffer, bytes.constData() + offset, size_t(count));
        offset += count;
        return count;
    };
    ExpectedDigests expected;
    // The exact size lets installFile tell a short copy. Once offset reaches the end, count is 0,
    // which it takes as the end, so an empty array gives an empty file.
    expected.size = bytes.size();
    return installFile(fromMemory, dir, name, rights, false, expected, error);
}
