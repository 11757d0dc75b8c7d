#include "signedlist.h"

#include "filedigest.h"
#include "installedcopy.h"
#include "installedrecord.h"
#include "places.h"
#include "release.h"
#include "releasesignature.h"
#include "signedindex.h"
#include "toolcontext.h"
#include "toolfiles.h"
#include "versioncompare.h"
#include "walletconfig.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QDir>

namespace {

constexpr qint64 documentLimit = 16 << 20;

// A document and its signature as the updater staged them, read with the
// user's rights through no link, as the list is.
bool readSigned(const ToolContext &context, const QString &name, QByteArray &document,
                QByteArray &signature, bool withSignature)
{
    const platform::FsResult result = withUserRights(context, [&] {
        platform::FsResult read = readSmallFile(context.staging, name, documentLimit, document);
        if (read.ok() && withSignature)
            read = readSmallFile(context.staging, name + releasesignature::signatureSuffix,
                                 releasesignature::maxSignatureFileBytes, signature);
        return read;
    });
    if (!result.ok() && withSignature) {
        qDebug() << "signature refused" << name << result.text;
        return false;
    }
    return true;
}

QString md5Of(platform::SafeFile &file)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    QByteArray piece(64 * 1024, Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(piece.data(), piece.size());
        if (got < 0)
            return QString();
        if (got == 0)
            return QString::fromLatin1(hash.result().toHex());
        hash.addData(piece.constData(), int(got));
    }
}

// The installed copy of a file the list leaves out, judged as the updater
// judges it when it decides what to download. Missing counts as not current.
bool isCurrentInWallet(OpenedDirs &walletDirs, const UpdateFileEntry &entry)
{
    QString directory, name;
    splitPath(entry.fileName, directory, name);
    platform::FsResult result;
    const platform::SafeDir *dir = walletDirs.dir(directory, result);
    platform::SafeFile file;
    platform::FileFacts facts;
    if (!dir || !dir->openFile(name, file, facts).ok() || !facts.regular)
        return false;
    return isInstalledCopyCurrent(entry, file.fileVersion(), [&] {
        platform::SafeFile again; // read from its start
        return dir->openFile(name, again, facts).ok() ? md5Of(again) : QString();
    });
}

// The channel the wallet's configuration names, read as its user through
// no link; the stable one when the file is not there. False when it is there
// but cannot be read, or names no channel.
bool configuredChannel(const ToolContext &context, QString &channel)
{
    channel = releasemodel::stableChannel();
    if (context.walletConfigPath.isEmpty())
        return true;
    // The wallet may pass it with the system's own separators.
    const QString path = QDir::fromNativeSeparators(context.walletConfigPath);
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return true; // relative to a directory the tool does not share: as if missing
    const QString folder = slash > 0 ? path.left(slash) : QStringLiteral("/");
    const QString name = path.mid(slash + 1);
    QByteArray bytes;
    const platform::FsResult result = withUserRights(context, [&] {
        platform::SafeDir dir;
        platform::FsResult opened = platform::SafeDir::openTop(folder, dir);
        if (opened.ok())
            opened = readSmallFile(dir, name, maxDocumentBytes, bytes);
        return opened;
    });
    if (result.status == platform::FsResult::NotFound)
        return true;
    if (!result.ok()) {
        qDebug() << "release refused"
                 << "the wallet configuration cannot be read" << context.walletConfigPath
                 << result.text;
        return false;
    }
    const QString named = walletconfig::channelIn(bytes);
    if (!named.isEmpty() && !releasemodel::isChannelName(named)) {
        qDebug() << "release refused"
                 << "the wallet configuration names no channel" << named;
        return false;
    }
    channel = releasemodel::channelOf(named);
    return true;
}

} // namespace

bool vouchForStage(const ToolContext &context, const UpdateList &list, const QByteArray &index)
{
    if (context.publicKeys.isEmpty())
        return true;
    QByteArray bytes;
    QByteArray signature;
    if (!readSigned(context, places::manifestName, bytes, signature, true))
        return false;
    if (!releasesignature::isSignedBy(bytes, signature, context.publicKeys)) {
        qDebug() << "signature refused" << places::manifestName << "not signed by a built-in key";
        return false;
    }
    ServerManifest manifest;
    readManifest(bytes, manifest);
    const QString refusal = manifestRefusal(manifest);
    if (!refusal.isEmpty()) {
        qDebug() << "signature refused" << places::manifestName << refusal;
        return false;
    }
    // A manifest of a later release says nothing of this one's share.
    const int share = releasemodel::rolloutShare(manifest);
    if (share == 0 && versioncompare::releaseNumber(manifest.release) ==
                          versioncompare::releaseNumber(list.version)) {
        qDebug() << "release refused" << list.version << "is halted (rollout 0 %)";
        return false;
    }
    QString wanted;
    if (!configuredChannel(context, wanted))
        return false;
    ServerFileIndex signedIndex;
    readFileIndex(index, signedIndex);
    for (const QString &stated : {manifest.channel, signedIndex.channel}) {
        if (releasemodel::channelOf(stated) != wanted) {
            qDebug() << "release refused" << list.version << "is of channel"
                     << releasemodel::channelOf(stated) << "the wallet follows" << wanted;
            return false;
        }
    }
    return true;
}

bool vouchForList(const ToolContext &context, const UpdateList &list,
                  signedindex::Digests &signedFiles, QByteArray &index)
{
    signedFiles.clear();
    index.clear();
    // Signed once, an old release stays signed: only what is recorded as
    // installed tells a replay from the current one. The tool's own record
    // holds whatever "version.ini" says or lacks.
    const quint32 recorded = versioncompare::releaseNumber(readInstalledRecord(context).release);
    const quint32 floor = context.publicKeys.isEmpty() ? recorded : installedFloor(context);
    if (versioncompare::releaseNumber(list.version) < floor) {
        qDebug() << "release refused" << list.version << "is older than the installed" << floor;
        return false;
    }
    if (context.publicKeys.isEmpty()) {
        // Kept for what the next release drops; without keys the tool
        // takes the user's word for the list anyway.
        QByteArray signature;
        if (!readSigned(context, signedindex::fileIndexName, index, signature, false))
            index.clear();
        return true;
    }
    QByteArray signature;
    if (!readSigned(context, signedindex::fileIndexName, index, signature, true))
        return false;
    QString why;
    signedindex::Digests digests;
    QVector<UpdateFileEntry> unlisted;
    if (!signedindex::listedDigests(index, signature, context.publicKeys, list,
                                    QDateTime::currentDateTimeUtc(), digests, unlisted, why)) {
        qDebug() << "signature refused" << signedindex::fileIndexName << why;
        return false;
    }
    // After the install the wallet must be the signed release, not a mix of
    // it and whatever the list chose to leave alone.
    OpenedDirs walletDirs(context.wallet, false, {});
    for (const UpdateFileEntry &entry : qAsConst(unlisted)) {
        if (!isCurrentInWallet(walletDirs, entry)) {
            qDebug() << "signature refused" << signedindex::fileIndexName << "the list leaves out"
                     << entry.fileName;
            return false;
        }
    }
    signedFiles = digests;
    return true;
}

bool vouchForUpdater(const ToolContext &context, ExpectedDigests &expected, ServerManifest &offered)
{
    expected = {};
    offered = {};
    if (context.publicKeys.isEmpty())
        return true;
    QByteArray manifest;
    QByteArray signature;
    if (!readSigned(context, places::manifestName, manifest, signature, true))
        return false;
    if (!releasesignature::isSignedBy(manifest, signature, context.publicKeys)) {
        qDebug() << "signature refused" << places::manifestName << "not signed by a built-in key";
        return false;
    }
    readManifest(manifest, offered);
    const QString expired = expiryRefusal(offered.expires, QDateTime::currentDateTimeUtc());
    if (!expired.isEmpty()) {
        qDebug() << "signature refused" << places::manifestName << expired;
        return false;
    }
    const QString refusal = manifestRefusal(offered);
    const QString unsized = unsizedUpdaterRefusal(offered);
    if (!offered.offersUpdater() || !refusal.isEmpty() || !unsized.isEmpty()) {
        qDebug() << "signature refused" << places::manifestName << "names no updater digest"
                 << refusal << unsized;
        return false;
    }
    // An updater offered with an older release than the one installed, or
    // than the one whose updater was put in place last, is a replay: an
    // updater without a version resource (Linux) is told by that alone.
    const InstalledRecord record = readInstalledRecord(context);
    const quint32 floor =
        qMax(installedFloor(context), versioncompare::releaseNumber(record.updaterRelease));
    if (!offered.release.isEmpty() && versioncompare::releaseNumber(offered.release) < floor) {
        qDebug() << "release refused"
                 << "the updater of release" << offered.release << "is older than the installed"
                 << floor;
        return false;
    }
    // An updater with a version resource is not replaced by an older one
    // that the vendor once signed.
    platform::SafeFile installed;
    platform::FileFacts facts;
    if (context.wallet.openFile(places::updaterExeName, installed, facts).ok() && facts.regular) {
        const QString current = installed.fileVersion();
        if (!current.isEmpty() && versioncompare::compare(offered.updateVersion, current) < 0) {
            qDebug() << "release refused" << offered.updateVersion
                     << "is older than the installed updater" << current;
            return false;
        }
    }
    expected = {offered.updateSystemMd5, offered.updateSystemSha256, offered.updateSystemSize};
    return true;
}
