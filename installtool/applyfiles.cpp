#include "applyfiles.h"

#include "places.h"
#include "stagedfiles.h"
#include "toolcontext.h"
#include "toolfiles.h"
#include "updatelist.h"

#include <QDebug>
#include <QDir>
#include <QRegularExpression>
#include <QSet>

#include <limits>

namespace {

PassResult backupFailed(const QString &saved, const QString &installed, const QString &error,
                        bool refused)
{
    qDebug() << "copy fail" << "dst" << saved;
    qDebug() << "bak" << installed;
    qDebug() << error;
    return refused ? PassResult::Refused : PassResult::Failed;
}

bool isRefusal(const platform::FsResult &result)
{
    return result.status == platform::FsResult::Link
           || result.status == platform::FsResult::WrongType
           || result.status == platform::FsResult::WrongOwner;
}

// Decided by file identity, not by spelling: case, a short name or a
// trailing dot can make another name reach the same file.
bool isOwnProgram(const ToolContext &context, const platform::FileFacts &facts)
{
    for (const platform::FileFacts &own : context.ownPrograms) {
        if (own.sameFileAs(facts))
            return true;
    }
    return false;
}

// The signed index decides; only an index published before it said so (or
// a build without keys) leaves it to the staged file.
bool isProgram(const signedindex::SignedFile &vouched, const platform::FileFacts &staged)
{
    switch (vouched.mode) {
    case FileMode::Program:
        return true;
    case FileMode::Plain:
        return false;
    case FileMode::Unstated:
        break;
    }
    return staged.executable;
}

const platform::FsResult ownProgramRefused{platform::FsResult::WrongType,
                                           QStringLiteral("Names the install tool or the updater")};

const platform::FsResult originalChanged{platform::FsResult::WrongType,
                                         QStringLiteral("Changed since it was checked")};

// Renames a checked original to its backup path. Only the file the backup
// pass checked goes: whatever took its name since is refused, and put back
// where it was when it reached the backup place all the same.
platform::FsResult moveOriginal(const platform::SafeDir &walletDir, const platform::SafeDir &files,
                                const BackupRecord &record)
{
    QString directory, name;
    splitPath(record.fileName, directory, name);
    platform::FileFacts facts;
    platform::FsResult result = walletDir.entryFacts(name, facts);
    if (result.ok() && !(facts.regular && facts.sameFileAs(record.original)))
        result = originalChanged;
    platform::SafeDir savedDir;
    if (result.ok())
        result = files.openDir(directory, savedDir);
    if (result.ok())
        result = walletDir.moveTo(name, savedDir, name);
    if (!result.ok())
        return result;
    result = savedDir.entryFacts(name, facts);
    if (result.ok() && facts.regular && facts.sameFileAs(record.original))
        return {};
    savedDir.moveTo(name, walletDir, name);
    return originalChanged;
}

const BackupRecord *movedRecordOf(const BackupRecords &records, const QString &fileName)
{
    for (const BackupRecord &record : records) {
        if (record.fileName == fileName)
            return record.moved ? &record : nullptr;
    }
    return nullptr;
}

} // namespace

bool namesOwnPrograms(const UpdateList &list)
{
    for (const UpdateFileEntry &entry : list.files) {
        QStringList parts = entry.fileName.split(QRegularExpression(QStringLiteral("[/\\\\]")),
                                                 Qt::SkipEmptyParts);
        parts.removeAll(QStringLiteral("."));
        if (parts.size() != 1)
            continue;
        for (const QString &own : {places::installToolExeName, places::updaterExeName}) {
            if (parts.first().compare(own, Qt::CaseInsensitive) == 0)
                return true;
        }
    }
    return false;
}

bool hasRoomForUpdate(const ToolContext &context, const UpdateList &list)
{
    // Sizes of sparse or forged files can be anything: the sums saturate.
    const auto add = [](quint64 &sum, qint64 size) {
        const quint64 more = quint64(qMax<qint64>(size, 0));
        sum = sum > std::numeric_limits<quint64>::max() - more
                  ? std::numeric_limits<quint64>::max()
                  : sum + more;
    };
    quint64 staged = 0;
    quint64 saved = 0;
    OpenedDirs installedDirs(context.wallet, false, {});
    OpenedDirs stagedDirs(context.staging, false, {});
    QSet<QString> seen;
    for (const UpdateFileEntry &entry : list.files) {
        if (seen.contains(entry.fileName))
            continue;
        seen.insert(entry.fileName);
        QString directory, name;
        splitPath(entry.fileName, directory, name);
        platform::SafeFile file;
        platform::FileFacts facts;
        // A file that cannot be opened fails its copy later, with the reason.
        if (openStagedFile(context, stagedDirs,
                           releasemodel::stagedFileName(list.version, entry.fileName), file, facts)
                .ok())
            add(staged, facts.size);
        platform::FsResult result;
        platform::FileFacts installed;
        if (const platform::SafeDir *dir = installedDirs.dir(directory, result)) {
            if (dir->entryFacts(name, installed).ok() && installed.regular)
                add(saved, installed.size);
        }
    }
    quint64 walletRoom = 0;
    quint64 placeRoom = 0;
    platform::FileFacts walletFacts;
    platform::FileFacts placeFacts;
    if (!context.wallet.spaceForUsers(walletRoom).ok() || !context.place.spaceForUsers(placeRoom).ok()
        || !context.wallet.facts(walletFacts).ok() || !context.place.facts(placeFacts).ok())
        return false;
    // Each new file is written beside the old one before it replaces it.
    const bool fits = walletFacts.device == placeFacts.device
                          ? staged <= walletRoom && saved <= walletRoom - staged
                          : staged <= walletRoom && saved <= placeRoom;
    if (!fits)
        qDebug() << "copy fail" << "no room:" << staged << "bytes staged," << saved
                 << "to save," << walletRoom << "free";
    return fits;
}

PassResult backupFiles(const ToolContext &context, const UpdateList &list,
                       const QStringList &dropped, BackupRecords &records)
{
    QStringList names;
    for (const UpdateFileEntry &entry : list.files)
        names.append(entry.fileName);
    names += dropped;
    // A copy left by an earlier run is replaced whole below; only this
    // run's records ever point at one.
    platform::SafeDir files;
    const platform::FsResult made = context.place.openDir(backupFilesName, true, context.placeRights, files);
    records.clear();
    QSet<QString> recorded;
    OpenedDirs installedDirs(context.wallet, false, {});
    OpenedDirs savedDirs(files, true, context.placeRights);
    for (const QString &fileName : qAsConst(names)) {
        if (recorded.contains(fileName))
            continue; // a file named twice is saved once, from its original
        recorded.insert(fileName);
        const QString installed = installedPath(context, fileName);
        const QString saved = backupPath(context, fileName);
        if (!made.ok())
            return backupFailed(saved, installed, made.text, false);

        QString directory, name, error;
        splitPath(fileName, directory, name);
        platform::SafeFile original;
        platform::FileFacts facts;
        platform::FsResult result;
        if (const platform::SafeDir *installedDir = installedDirs.dir(directory, result))
            result = installedDir->openFile(name, original, facts);
        if (result.status == platform::FsResult::NotFound) {
            records.append({fileName, false, false, {}}); // the update adds it
            continue;
        }
        if (result.ok())
            result = checkWalletFile(context, facts);
        if (result.ok() && isOwnProgram(context, facts))
            result = ownProgramRefused;
        if (!result.ok())
            return backupFailed(saved, installed, result.text, isRefusal(result));

        const platform::SafeDir *savedDir = savedDirs.dir(directory, result);
        if (!savedDir)
            return backupFailed(saved, installed, result.text, false);
        if (installedDirs.dir(directory, result)->canMoveTo(*savedDir)) {
            // Nothing may lie at the backup path that a rollback would take
            // for this original before it is moved there.
            result = savedDir->removeFile(name);
            if (!result.ok())
                return backupFailed(saved, installed, result.text, false);
            records.append({fileName, true, true, facts});
            continue;
        }
        if (!installFile(readerOf(original), *savedDir, name, context.placeRights, facts.executable,
                         {QString(), QString(), facts.size}, error))
            return backupFailed(saved, installed, error, false);
        records.append({fileName, true, false, facts});
    }
    return PassResult::Done;
}

namespace {

// Removes an installed file the release dropped; its copy is saved, or it
// is moved to its backup path now.
PassResult removeDropped(const ToolContext &context, OpenedDirs &walletDirs,
                         const platform::SafeDir &files, const BackupRecords &records,
                         const QString &fileName)
{
    QString directory, name;
    splitPath(fileName, directory, name);
    platform::FsResult result;
    platform::FileFacts facts;
    const platform::SafeDir *dir = walletDirs.dir(directory, result);
    if (dir)
        result = dir->entryFacts(name, facts);
    if (result.status == platform::FsResult::NotFound || (result.ok() && facts.directory))
        return PassResult::Done; // gone already, or a folder none of the releases made
    if (result.ok() && isOwnProgram(context, facts))
        result = ownProgramRefused;
    const BackupRecord *moved = movedRecordOf(records, fileName);
    if (result.ok())
        result = moved ? moveOriginal(*dir, files, *moved) : dir->removeFile(name);
    if (result.ok() || result.status == platform::FsResult::NotFound) {
        qDebug() << "removed" << installedPath(context, fileName);
        return PassResult::Done;
    }
    qDebug() << "remove fail" << installedPath(context, fileName) << result.text;
    return isRefusal(result) ? PassResult::Refused : PassResult::Failed;
}

} // namespace

PassResult copyFiles(const ToolContext &context, const UpdateList &list,
                     const signedindex::Digests &signedFiles, const QStringList &dropped,
                     const BackupRecords &records)
{
    platform::SafeDir files;
    for (const BackupRecord &record : records) {
        if (record.moved) {
            const platform::FsResult opened = context.place.openDir(backupFilesName, files);
            if (!opened.ok()) {
                qDebug() << "copy fail" << "dst" << context.backupDir << opened.text;
                return PassResult::Failed;
            }
            break;
        }
    }
    // Dropped files go first: a folder a release replaces a file with then
    // has its room.
    OpenedDirs walletDirs(context.wallet, false, {});
    for (const QString &fileName : dropped) {
        const PassResult removed = removeDropped(context, walletDirs, files, records, fileName);
        if (removed != PassResult::Done)
            return removed;
    }
    OpenedDirs targetDirs(context.wallet, true, context.walletRights);
    OpenedDirs stagedDirs(context.staging, false, {});
    for (const UpdateFileEntry &entry : list.files) {
        const QString installed = installedPath(context, entry.fileName);
        const QString staged = stagedPath(context, list.version, entry.fileName);
        QString directory, name, error;
        splitPath(entry.fileName, directory, name);

        platform::SafeFile source;
        platform::FileFacts facts;
        platform::FsResult result;
        const platform::SafeDir *targetDir = targetDirs.dir(directory, result);
        platform::FileFacts existing;
        if (targetDir && targetDir->entryFacts(name, existing).ok() && isOwnProgram(context, existing))
            result = ownProgramRefused;
        else if (targetDir)
            result = openStagedFile(context, stagedDirs,
                                    releasemodel::stagedFileName(list.version, entry.fileName),
                                    source, facts);
        bool copied = false;
        if (result.ok()) {
            // The signed size when there is one, else the size the staged
            // file had when it was opened: it is read no further.
            const signedindex::SignedFile vouched = signedFiles.value(entry.fileName);
            const ExpectedDigests expected{entry.hash, vouched.sha256,
                                           vouched.size >= 0 ? vouched.size : facts.size};
            // The list's digest binds the copy to the bytes that were
            // downloaded and checked; a list without one installs nothing.
            if (expected.md5.isEmpty())
                error = QStringLiteral("No MD5 digest in the update list");
            else if (expected.size != facts.size)
                error = QStringLiteral("Size differs from the signed file index");
            else if (const BackupRecord *moved = movedRecordOf(records, entry.fileName))
                copied = installFile(readerOf(source), *targetDir, name, context.walletRights,
                                     isProgram(vouched, facts), expected, error, [&] {
                                         result = moveOriginal(*targetDir, files, *moved);
                                         return result;
                                     });
            else
                copied = installFile(readerOf(source), *targetDir, name, context.walletRights,
                                     isProgram(vouched, facts), expected, error);
        } else {
            error = result.text;
        }
        if (!copied) {
            qDebug() << "copy fail" << "dst" << installed;
            qDebug() << "src" << staged;
            qDebug() << "cur path" << QDir::currentPath();
            qDebug() << error;
            return isRefusal(result) ? PassResult::Refused : PassResult::Failed;
        }
    }
    return PassResult::Done;
}
