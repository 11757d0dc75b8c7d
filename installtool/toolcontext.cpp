#include "toolcontext.h"

#include "places.h"
#include "release.h"
#include "toolcommandline.h"
#include "toolfiles.h"
#include "toollog.h"
#include "toolorigin.h"
#include "updatelist.h"
#include "useraccount.h"

#include <QDebug>
#include <QFileInfo>

namespace {

const QString roamingPath = QStringLiteral("AppData/Roaming");
const QString stagingName = QStringLiteral("ZEVUpdate");
constexpr qint64 stateFileLimit = 1 << 20;

bool sameDirectory(const QString &given, const QString &ownDir)
{
    const QString canonical = QFileInfo(given).canonicalFilePath();
    return !canonical.isEmpty() && canonical == QFileInfo(ownDir).canonicalFilePath();
}

// The account that asked may read what the tool did for it (never change
// it): the same lines in a log named after the wallet, in the privileged
// side's folder of shared logs.
QString shareToolLog(const ToolContext &context)
{
    QString name = context.ownDir;
    for (QChar &c : name) {
        if (!(c.isLetterOrNumber() && c.unicode() < 0x80) && c != QLatin1Char('.') &&
            c != QLatin1Char('-'))
            c = QLatin1Char('-');
    }
    while (name.startsWith(QLatin1Char('-')))
        name.remove(0, 1);
    // The digest tells apart two wallets whose paths read alike here.
    name = name.left(80) + QLatin1Char('.') + places::toolPlaceName(context.ownDir).left(8) +
           QStringLiteral(".log");
    platform::SafeDir shared;
    platform::SafeFile copy;
    platform::FsResult result = platform::SafeDir::openSharedLogBase(shared);
    if (result.status == platform::FsResult::NotFound)
        return QString();
    if (result.ok())
        result = shared.createFile(name, copy);
    if (result.ok())
        result = copy.grantRead(context.userId);
    if (!result.ok()) {
        qDebug() << "tool log not shared:" << platform::sharedLogBasePath() << name << result.text;
        return QString();
    }
    keepToolLogCopy(std::move(copy));
    return platform::sharedLogBasePath() + QLatin1Char('/') + name;
}

} // namespace

platform::FsResult withUserRights(const ToolContext &context,
                                  const std::function<platform::FsResult()> &step)
{
    const platform::ActAsUser user(context.userId, context.groupId, context.actsForUser);
    if (context.actsForUser && !user.active())
        return {platform::FsResult::Failed, QStringLiteral("Cannot take the user's rights")};
    return step();
}

void initToolDirs(ToolContext &context)
{
    context.stagingDir = places::stagingDir();
}

ToolStart openToolPlaces(ToolContext &context, const QString &ownDir)
{
    // Whatever the command line says, the tool installs into its own
    // directory only; a caller naming another one is refused.
    if (!sameDirectory(context.walletDir, ownDir)) {
        qDebug() << "refused: not its own directory:" << context.walletDir;
        return ToolStart::OtherDirectory;
    }
    context.ownDir = QFileInfo(ownDir).canonicalFilePath();
    if (!platform::SafeDir::openTop(context.ownDir, context.wallet).ok())
        return ToolStart::Failed;

    platform::FileFacts wallet;
    if (!context.wallet.facts(wallet).ok())
        return ToolStart::Failed;
    context.ownPrograms.clear();
    for (const QString &own : {places::installToolExeName, places::updaterExeName}) {
        platform::FileFacts facts;
        if (context.wallet.entryFacts(own, facts).ok())
            context.ownPrograms.append(facts);
    }
    // New files belong to whoever owns the wallet directory: root for a
    // system install, the user for a wallet folder of their own.
    context.walletRights.setOwner = platform::processAccountId() == 0;
    context.walletRights.owner = wallet.owner;
    context.walletRights.group = wallet.group;
    context.placeRights.fileMode = 0600;
    context.placeRights.executableMode = 0700;
    context.placeRights.directoryMode = 0700;

    const platform::InvokingUserIds user = platform::invokingUserIds();
    context.actsForUser = user.elevated;
    context.userId = user.uid;
    context.groupId = user.gid;
    context.stagedOwner = user.elevated ? user.uid : platform::processAccountId();

    platform::SafeDir base;
    const QString name = places::toolPlaceName(context.ownDir);
    platform::FsResult opened = platform::SafeDir::openPrivateBase(base);
    if (opened.ok())
        opened = base.openDir(name, true, context.placeRights, context.place);
    if (!opened.ok()) {
        qDebug() << "own place fail" << platform::privateBasePath() << opened.text;
        return ToolStart::Failed;
    }
    context.placePath = platform::privateBasePath() + QLatin1Char('/') + name;
    context.backupDir = context.placePath + QLatin1Char('/') + backupFilesName;
    bool held = false;
    if (!context.place.tryLock(held).ok())
        return ToolStart::Failed;
    if (!held)
        return ToolStart::Busy;
    // A privileged run writes its diagnostics where only it can: its
    // standard descriptors lead nowhere the caller could hold it up. An
    // unprivileged one (started by the updater with nothing on its standard
    // descriptors) keeps its log in the user's own place.
    platform::SafeFile log;
    if (context.place.createFile(places::toolLogName, log).ok()) {
        keepToolLog(std::move(log), platform::processAccountId() == 0 || context.actsForUser);
        // The place's name is a digest: the log says which wallet it serves.
        const QString shared = context.actsForUser ? shareToolLog(context) : QString();
        qDebug() << "ZEVUpTool" << toolProgramText().version << "for the wallet in"
                 << context.ownDir << "asked by account" << user.uid;
        if (!shared.isEmpty())
            qDebug() << "tool log shared with account" << user.uid << "as" << shared;
    }
    // Nothing privileged is done for a program that a user could have put
    // in place of this one (or beside it) before the elevation.
    QString why;
    if (!platform::ownOriginTrusted(why)) {
        qDebug() << "refused: elevated from a place others may change:" << why;
        return ToolStart::UntrustedOrigin;
    }
    if (context.publicKeys.isEmpty())
        qDebug() << "unsigned development build: installs updates that no vendor key signed";
    return ToolStart::Ready;
}

bool openStagingDir(ToolContext &context, platform::FsResult &result)
{
    result = withUserRights(context, [&] {
        platform::SafeDir home;
        platform::FsResult opened = platform::SafeDir::openTop(places::homePath(), home);
        if (opened.ok())
            opened = home.openDir(roamingPath, context.stagingParent);
        if (opened.ok())
            opened = context.stagingParent.openDir(stagingName, context.staging);
        return opened;
    });
    return result.ok();
}

QString installedPath(const ToolContext &context, const QString &fileName)
{
    return context.walletDir + QLatin1Char('/') + fileName;
}

QString backupPath(const ToolContext &context, const QString &fileName)
{
    return context.backupDir + QLatin1Char('/') + fileName;
}

QString stagedPath(const ToolContext &context, const QString &version, const QString &fileName)
{
    return context.stagingDir + QLatin1Char('/') + releasemodel::stagedFileName(version, fileName);
}

// The state file lies in the wallet directory, which its user may be able
// to write: it is read and replaced through the open directory only. One
// that is not a regular file, or too large, is written anew.
void writeInstalledState(const ToolContext &context, const QString &version)
{
    QByteArray bytes;
    if (!readWalletFile(context, places::stateFileName, stateFileLimit, bytes).ok())
        bytes.clear();
    QByteArray recorded;
    QString error;
    if (statefile::recordInstalled(bytes, version, recorded))
        writeWholeFile(context.wallet, places::stateFileName, recorded, context.walletRights, error);
}

statefile::Recorded readRecordedState(const ToolContext &context)
{
    QByteArray bytes;
    if (!readWalletFile(context, places::stateFileName, stateFileLimit, bytes).ok())
        return {};
    return statefile::parse(bytes);
}

void removeStagingDir(ToolContext &context)
{
    // Elevated on Windows the tool cannot take the user's rights: the
    // waiting updater removes the user's staging with them.
    if (!context.stagingParent.isOpen() || platform::elevatedWithinAccount())
        return;
    // Let go of it first: a folder held open without delete sharing cannot
    // be removed on Windows, not even by its holder.
    context.staging = platform::SafeDir();
    withUserRights(context, [&] { return context.stagingParent.removeTree(stagingName); });
}

void removeStagingOf(ToolContext &context, const QString &version)
{
    platform::FsResult result;
    if (!openStagingDir(context, result))
        return;
    QByteArray bytes;
    result = withUserRights(context, [&] {
        return readSmallFile(context.staging, places::updateListFileName, stateFileLimit, bytes);
    });
    if (result.status == platform::FsResult::Failed)
        return; // the user's rights could not be had: nothing is removed
    UpdateList staged;
    // A newer download staged since then stays for its own install.
    if (result.ok() && (!decodeUpdateList(bytes, staged) || staged.version != version))
        return;
    removeStagingDir(context);
}

bool removeBackupDir(const ToolContext &context)
{
    return context.place.removeTree(backupFilesName).ok();
}
