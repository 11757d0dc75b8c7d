#include "signedindex.h"

#include "jsonbytes.h"

#include "filedigest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

namespace signedindex {

namespace {

struct Signed
{
    UpdateFileEntry entry;
    SignedFile file;
};

bool fail(Digests &digests, QVector<UpdateFileEntry> &unlisted, QString &why,
          const QString &reason)
{
    digests.clear();
    unlisted.clear();
    why = reason;
    return false;
}

} // namespace

QString expiryRefusal(const QString &expires, const QDateTime &now)
{
    if (expires.isEmpty())
        return QStringLiteral("no expiry");
    static const QRegularExpression form(
        QStringLiteral("\\A[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\\z"));
    const QDateTime at = QDateTime::fromString(expires, Qt::ISODate);
    if (!form.match(expires).hasMatch() || !at.isValid())
        return QStringLiteral("unreadable expiry ") + expires;
    if (now >= at)
        return QStringLiteral("expired at ") + expires;
    return QString();
}

bool listedDigests(const QByteArray &index, const QByteArray &signature,
                   const releasesignature::PublicKeys &keys, const UpdateList &list,
                   const QDateTime &now, Digests &digests, QVector<UpdateFileEntry> &unlisted,
                   QString &why)
{
    digests.clear();
    unlisted.clear();
    if (!releasesignature::isSignedBy(index, signature, keys))
        return fail(digests, unlisted, why,
                    QStringLiteral("file index not signed by a built-in key"));
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(index, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return fail(digests, unlisted, why,
                    QStringLiteral("signed file index is not a JSON object"));
    const QJsonObject top = document.object();
    const QString expired = expiryRefusal(top.value(QLatin1String("expires")).toString(), now);
    if (!expired.isEmpty())
        return fail(digests, unlisted, why, QStringLiteral("signed file index ") + expired);
    // A list staged for another release must not borrow this one's word.
    if (top.value(QLatin1String("version")).toString() != list.version || list.version.isEmpty())
        return fail(digests, unlisted, why,
                    QStringLiteral("signed file index is release ") +
                        top.value(QLatin1String("version")).toString() +
                        QStringLiteral(", the list ") + list.version);

    QHash<QString, Signed> byName;
    QVector<QString> order;
    QSet<QString> ambiguous;
    for (const QJsonValue &value : top.value(QLatin1String("file_list")).toArray()) {
        const QJsonObject object = value.toObject();
        const Signed known{{object.value(QLatin1String("file_name")).toString(),
                            object.value(QLatin1String("version")).toString(),
                            object.value(QLatin1String("hash")).toString()},
                           {object.value(QLatin1String("sha256")).toString(),
                            jsonByteCount(object.value(QLatin1String("size")))}};
        const auto earlier = byName.constFind(known.entry.fileName);
        if (earlier == byName.cend())
            order.append(known.entry.fileName);
        else if (earlier->entry.hash != known.entry.hash || earlier->file.sha256 != known.file.sha256
                 || earlier->file.size != known.file.size)
            ambiguous.insert(known.entry.fileName);
        byName.insert(known.entry.fileName, known);
    }

    QSet<QString> listed;
    for (const UpdateFileEntry &entry : list.files) {
        listed.insert(entry.fileName);
        const auto known = byName.constFind(entry.fileName);
        if (known == byName.cend())
            return fail(digests, unlisted, why,
                        QStringLiteral("not in the signed file index: ") + entry.fileName);
        if (ambiguous.contains(entry.fileName))
            return fail(digests, unlisted, why,
                        QStringLiteral("listed twice with other digests in the signed file "
                                       "index: ") +
                            entry.fileName);
        if (known->entry.hash.compare(entry.hash, Qt::CaseInsensitive) != 0 || entry.hash.isEmpty())
            return fail(digests, unlisted, why,
                        QStringLiteral("MD5 differs from the signed file index: ") +
                            entry.fileName);
        if (!filedigest::isSha256Text(known->file.sha256))
            return fail(digests, unlisted, why,
                        QStringLiteral("no SHA-256 in the signed file index: ") + entry.fileName);
        digests.insert(entry.fileName, known->file);
    }
    for (const QString &name : qAsConst(order)) {
        if (!listed.contains(name))
            unlisted.append(byName.value(name).entry);
    }
    why.clear();
    return true;
}

} // namespace signedindex
