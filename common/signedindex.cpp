#include "signedindex.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

namespace signedindex {

namespace {

struct Signed
{
    QString md5;
    QString sha256;
};

bool fail(Digests &digests, QString &why, const QString &reason)
{
    digests.clear();
    why = reason;
    return false;
}

} // namespace

bool listedDigests(const QByteArray &index, const QByteArray &signature,
                   const releasesignature::PublicKeys &keys, const UpdateList &list,
                   Digests &digests, QString &why)
{
    digests.clear();
    if (!releasesignature::isSignedBy(index, signature, keys))
        return fail(digests, why, QStringLiteral("file index not signed by a built-in key"));
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(index, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return fail(digests, why, QStringLiteral("signed file index is not a JSON object"));
    const QJsonObject top = document.object();
    // A list staged for another release must not borrow this one's word.
    if (top.value(QLatin1String("version")).toString() != list.version || list.version.isEmpty())
        return fail(digests, why,
                    QStringLiteral("signed file index is release ") +
                        top.value(QLatin1String("version")).toString() +
                        QStringLiteral(", the list ") + list.version);

    static const QRegularExpression sha256Form(QStringLiteral("\\A[0-9a-f]{64}\\z"));
    QHash<QString, Signed> byName;
    QSet<QString> ambiguous;
    for (const QJsonValue &value : top.value(QLatin1String("file_list")).toArray()) {
        const QJsonObject entry = value.toObject();
        const QString name = entry.value(QLatin1String("file_name")).toString();
        const Signed digest{entry.value(QLatin1String("hash")).toString(),
                            entry.value(QLatin1String("sha256")).toString()};
        const auto known = byName.constFind(name);
        if (known != byName.cend() && (known->md5 != digest.md5 || known->sha256 != digest.sha256))
            ambiguous.insert(name);
        byName.insert(name, digest);
    }

    for (const UpdateFileEntry &entry : list.files) {
        const auto known = byName.constFind(entry.fileName);
        if (known == byName.cend())
            return fail(digests, why,
                        QStringLiteral("not in the signed file index: ") + entry.fileName);
        if (ambiguous.contains(entry.fileName))
            return fail(digests, why,
                        QStringLiteral("listed twice with other digests in the signed file "
                                       "index: ") +
                            entry.fileName);
        if (known->md5.compare(entry.hash, Qt::CaseInsensitive) != 0 || entry.hash.isEmpty())
            return fail(digests, why,
                        QStringLiteral("MD5 differs from the signed file index: ") +
                            entry.fileName);
        if (!sha256Form.match(known->sha256).hasMatch())
            return fail(digests, why,
                        QStringLiteral("no SHA-256 in the signed file index: ") + entry.fileName);
        digests.insert(entry.fileName, known->sha256);
    }
    why.clear();
    return true;
}

} // namespace signedindex
