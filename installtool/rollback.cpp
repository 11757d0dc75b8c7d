#include "rollback.h"

#include "toolcontext.h"
#include "toolfiles.h"

namespace {

bool isGone(const platform::FsResult &result)
{
    return result.ok() || result.status == platform::FsResult::NotFound;
}

// Whether the installed file already holds the saved bytes (the copy pass
// never reached it): then nothing is rewritten, which also needs no room.
bool holdsSavedBytes(const platform::SafeDir &dir, const QString &name, platform::SafeFile &saved,
                     const platform::FileFacts &savedFacts)
{
    platform::SafeFile installed;
    platform::FileFacts facts;
    if (!dir.openFile(name, installed, facts).ok() || !facts.regular
        || facts.size != savedFacts.size || facts.executable != savedFacts.executable)
        return false;
    constexpr qint64 pieceSize = 256 * 1024;
    QByteArray mine(pieceSize, Qt::Uninitialized), theirs(pieceSize, Qt::Uninitialized);
    bool same = true;
    for (;;) {
        const qint64 got = installed.read(mine.data(), pieceSize);
        qint64 other = 0;
        while (got > 0 && other < got) {
            const qint64 more = saved.read(theirs.data() + other, got - other);
            if (more <= 0)
                break;
            other += more;
        }
        if (got < 0 || other != got || memcmp(mine.constData(), theirs.constData(), size_t(got)) != 0) {
            same = false;
            break;
        }
        if (got == 0)
            break;
    }
    return same;
}

} // namespace

bool rollbackFiles(const ToolContext &context, const BackupRecords &records)
{
    platform::SafeDir files;
    const bool haveFiles = context.place.openDir(backupFilesName, files).ok();
    bool complete = true;
    for (const BackupRecord &record : records) {
        QString directory, name, error;
        splitPath(record.fileName, directory, name);
        platform::SafeDir installedDir;
        const platform::FsResult opened = context.wallet.openDir(directory, installedDir);
        if (!opened.ok()) {
            // No directory, no file of the update in it.
            complete = complete && !record.saved && opened.status == platform::FsResult::NotFound;
            continue;
        }
        installedDir.removeFile(partialName(name));
        if (!record.saved) {
            platform::FileFacts facts;
            const platform::FsResult found = installedDir.entryFacts(name, facts);
            // A directory there is none of the update's doing.
            if (found.ok() && !facts.directory)
                complete = isGone(installedDir.removeFile(name)) && complete;
            else
                complete = complete && (isGone(found) || facts.directory);
            continue;
        }
        // Without its saved copy the installed file is the original, put
        // back by an earlier pass.
        platform::SafeFile saved;
        platform::FileFacts facts;
        const platform::FsResult found =
            haveFiles ? files.openFile(record.fileName, saved, facts)
                      : platform::FsResult{platform::FsResult::NotFound, QString()};
        if (found.status == platform::FsResult::NotFound)
            continue;
        // A moved original is the file itself, with its own owner and modes:
        // it goes back by name, over whatever the copy pass put there.
        if (record.moved && found.ok() && facts.regular) {
            saved = platform::SafeFile();
            platform::SafeDir savedDir;
            const platform::FsResult back =
                files.openDir(directory, savedDir).ok()
                    ? savedDir.moveTo(name, installedDir, name)
                    : platform::FsResult{platform::FsResult::Failed, QString()};
            if (back.ok())
                continue;
            // Not by name (a folder took it): copied below, then removed.
            files.openFile(record.fileName, saved, facts);
        }
        bool restored = found.ok() && facts.regular && holdsSavedBytes(installedDir, name, saved, facts);
        if (!restored && found.ok()) {
            // Read again from the start for the copy.
            saved = platform::SafeFile();
            files.openFile(record.fileName, saved, facts);
        }
        restored = restored
                   || (saved.isOpen() && facts.regular
                       && installFile(readerOf(saved), installedDir, name, context.walletRights,
                                      facts.executable, {QString(), QString(), facts.size}, error));
        if (restored) {
            saved = platform::SafeFile();
            platform::SafeDir savedDir;
            if (files.openDir(directory, savedDir).ok())
                savedDir.removeFile(name);
        } else {
            complete = false;
        }
    }
    return complete;
}
