#include "signedlist.h"

#include "releasesignature.h"
#include "signedindex.h"
#include "toolcontext.h"
#include "toolfiles.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace {

const QString manifestName = QStringLiteral("config.json");
constexpr qint64 documentLimit = 16 << 20;

// A document and its signature as the updater staged them, read with the
// user's rights through no link, as the list is.
bool readSigned(const ToolContext &context, const QString &name, QByteArray &document,
                QByteArray &signature)
{
    const platform::ActAsUser user(context.userId, context.groupId, context.actsForUser);
    platform::FsResult result = readSmallFile(context.staging, name, documentLimit, document);
    if (result.ok())
        result = readSmallFile(context.staging, name + releasesignature::signatureSuffix,
                               releasesignature::maxSignatureFileBytes, signature);
    if (!result.ok()) {
        qDebug() << "signature refused" << name << result.text;
        return false;
    }
    return true;
}

} // namespace

bool vouchForList(ToolContext &context)
{
    context.expectedSha256.clear();
    if (context.publicKeys.isEmpty())
        return true;
    QByteArray index;
    QByteArray signature;
    if (!readSigned(context, signedindex::fileIndexName, index, signature))
        return false;
    QString why;
    if (!signedindex::listedDigests(index, signature, context.publicKeys, context.updateList,
                                    context.expectedSha256, why)) {
        qDebug() << "signature refused" << signedindex::fileIndexName << why;
        return false;
    }
    return true;
}

bool vouchForUpdater(const ToolContext &context, ExpectedDigests &expected)
{
    expected = {};
    if (context.publicKeys.isEmpty())
        return true;
    QByteArray manifest;
    QByteArray signature;
    if (!readSigned(context, manifestName, manifest, signature))
        return false;
    if (!releasesignature::isSignedBy(manifest, signature, context.publicKeys)) {
        qDebug() << "signature refused" << manifestName << "not signed by a built-in key";
        return false;
    }
    const QJsonObject top = QJsonDocument::fromJson(manifest).object();
    static const QRegularExpression md5Form(QStringLiteral("\\A[0-9a-fA-F]{32}\\z"));
    static const QRegularExpression sha256Form(QStringLiteral("\\A[0-9a-f]{64}\\z"));
    const QString md5 = top.value(QLatin1String("update_system_md5")).toString();
    const QString sha256 = top.value(QLatin1String("update_system_sha256")).toString();
    if (!md5Form.match(md5).hasMatch() ||
        (!sha256.isEmpty() && !sha256Form.match(sha256).hasMatch())) {
        qDebug() << "signature refused" << manifestName << "names no updater digest";
        return false;
    }
    // A manifest naming an updater published earlier carries only its MD5.
    expected = {md5.toLower(), sha256};
    return true;
}
