#include "signedlist.h"

#include "filedigest.h"
#include "installedcopy.h"
#include "jsonbytes.h"
#include "places.h"
#include "releasesignature.h"
#include "signedindex.h"
#include "toolcontext.h"
#include "toolfiles.h"
#include "versioncompare.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace {

constexpr qint64 documentLimit = 16 << 20;

// A document and its signature as the updater staged them, read with the
// user's rights through no link, as the list is.
bool readSigned(const ToolContext &context, const QString &name, QByteArray &document,
                QByteArray &signature)
{
    const platform::FsResult result = withUserRights(context, [&] {
        platform::FsResult read = readSmallFile(context.staging, name, documentLimit, document);
        if (read.ok())
            read = readSmallFile(context.staging, name + releasesignature::signatureSuffix,
                                 releasesignature::maxSignatureFileBytes, signature);
        return read;
    });
    if (!result.ok()) {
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

} // namespace

bool vouchForList(const ToolContext &context, const UpdateList &list,
                  signedindex::Digests &signedFiles)
{
    signedFiles.clear();
    if (context.publicKeys.isEmpty())
        return true;
    QByteArray index;
    QByteArray signature;
    if (!readSigned(context, signedindex::fileIndexName, index, signature))
        return false;
    QString why;
    signedindex::Digests digests;
    QVector<UpdateFileEntry> unlisted;
    if (!signedindex::listedDigests(index, signature, context.publicKeys, list,
                                    QDateTime::currentDateTimeUtc(), digests, unlisted, why)) {
        qDebug() << "signature refused" << signedindex::fileIndexName << why;
        return false;
    }
    // Signed once, an old release stays signed: only the recorded release
    // tells a replay from the current one.
    const QString recorded = readRecordedState(context).version;
    if (versioncompare::releaseNumber(list.version) < versioncompare::releaseNumber(recorded)) {
        qDebug() << "release refused" << list.version << "is older than the recorded"
                 << recorded;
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

bool vouchForUpdater(const ToolContext &context, ExpectedDigests &expected)
{
    expected = {};
    if (context.publicKeys.isEmpty())
        return true;
    QByteArray manifest;
    QByteArray signature;
    if (!readSigned(context, places::manifestName, manifest, signature))
        return false;
    if (!releasesignature::isSignedBy(manifest, signature, context.publicKeys)) {
        qDebug() << "signature refused" << places::manifestName << "not signed by a built-in key";
        return false;
    }
    const QJsonObject top = QJsonDocument::fromJson(manifest).object();
    const QString expired = signedindex::expiryRefusal(
        top.value(QLatin1String("expires")).toString(), QDateTime::currentDateTimeUtc());
    if (!expired.isEmpty()) {
        qDebug() << "signature refused" << places::manifestName << expired;
        return false;
    }
    static const QRegularExpression md5Form(QStringLiteral("\\A[0-9a-fA-F]{32}\\z"));
    const QString md5 = top.value(QLatin1String("update_system_md5")).toString();
    const QString sha256 = top.value(QLatin1String("update_system_sha256")).toString();
    if (!md5Form.match(md5).hasMatch() ||
        (!sha256.isEmpty() && !filedigest::isSha256Text(sha256))) {
        qDebug() << "signature refused" << places::manifestName << "names no updater digest";
        return false;
    }
    // An updater with a version resource is not replaced by an older one
    // that the vendor once signed.
    const QString offered = top.value(QLatin1String("update_version")).toString();
    platform::SafeFile installed;
    platform::FileFacts facts;
    if (context.wallet.openFile(places::updaterExeName, installed, facts).ok() && facts.regular) {
        const QString current = installed.fileVersion();
        if (!current.isEmpty() && versioncompare::compare(offered, current) < 0) {
            qDebug() << "release refused" << offered << "is older than the installed updater"
                     << current;
            return false;
        }
    }
    // A manifest naming an updater published earlier carries only its MD5.
    expected = {md5.toLower(), sha256};
    expected.size = jsonByteCount(top.value(QLatin1String("update_system_size")));
    return true;
}
