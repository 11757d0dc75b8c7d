/*
 * Converts the server's manifest and file index, and the installed record, between JSON bytes and
 * structs, and judges whether their contents can be used. Reading is lenient: a missing or
 * mistyped member becomes an empty text, -1 or an "unstated" value, and the separate refusal
 * functions decide what is acceptable. Those return an empty text for acceptance and otherwise the
 * reason. A file index keeps its per-file facts in parallel lists, where position i in each
 * belongs to the same file.
 */
#include "release.h"

#include "deltapatch.h"
#include "filedigest.h"
#include "filepatches.h"
#include "jsonbytes.h"
#include "pathrules.h"
#include "places.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

namespace {

// The members, as the documents spell them.
namespace member {
// Readers and writers share these spellings, so a changed one alters both the documents written
// and those that can still be read.
const QLatin1String updateVersion("update_version");
const QLatin1String updateUrl("update_url");
const QLatin1String updateSystemName("update_system_name");
const QLatin1String updateSystemMd5("update_system_md5");
const QLatin1String updateIndexFile("update_index_file");
const QLatin1String updateSystemSha256("update_system_sha256");
const QLatin1String updateSystemPackageSize("update_system_package_size");
const QLatin1String updateSystemSize("update_system_size");
const QLatin1String expires("expires");
const QLatin1String version("version");
const QLatin1String fileList("file_list");
const QLatin1String fileName("file_name");
const QLatin1String hash("hash");
const QLatin1String sha256("sha256");
const QLatin1String size("size");
const QLatin1String packageSize("package_size");
const QLatin1String program("program");
const QLatin1String release("release");
const QLatin1String updaterRelease("updater_release");
const QLatin1String updaterMd5("updater_md5");
const QLatin1String updaterVersion("updater_version");
const QLatin1String rollout("rollout");
const QLatin1String channel("channel");
} // namespace member

const QString packageSuffix = QStringLiteral(".zip");
// "." + 32 digest digits + ".zip"
const int packageSuffixLength = 1 + 32 + 4;
// "." + 32 digits + "." + 32 digits + ".zst" (or ".zvd": every patch format's
// suffix has this length)
const int patchSuffixLength = 1 + 32 + 1 + 32 + 4;

// A member that is absent, or is not a string, gives an empty text, the same as one stated as
// empty.
QString text(const QJsonObject &object, QLatin1String name)
{
    return object.value(name).toString();
}

qint64 byteCount(const QJsonObject &object, QLatin1String name)
{
    return jsonByteCount(object.value(name));
}

void insertText(QJsonObject &object, QLatin1String name, const QString &value)
{
    // Left out when empty, which `text` reads back as empty, so nothing is lost on the way.
    if (!value.isEmpty())
        object.insert(name, value);
}

void insertCount(QJsonObject &object, QLatin1String name, qint64 value)
{
    // Zero is a real count and is written; -1 stands for "not stated" and is left out, which
    // byteCount turns into -1 again.
    if (value >= 0)
        object.insert(name, double(value));
}

FileMode modeOf(const QJsonValue &value)
{
    // Anything but true or false counts as unstated, so a mistyped member does not refuse the
    // file.
    if (!value.isBool())
        return FileMode::Unstated;
    return value.toBool() ? FileMode::Program : FileMode::Plain;
}

int rolloutOf(const QJsonValue &value)
{
    if (value.isUndefined())
        return ServerManifest::rolloutUnstated;
    // The range is tested before the cast to int, which must not see a number too large for it. 25
    // passes; 25.5 becomes 25 in the cast, differs and is unreadable, as is "25" written as a
    // string.
    const double share = value.toDouble(-1);
    if (!value.isDouble() || share < 0 || share > 100 || share != double(int(share)))
        return ServerManifest::rolloutUnreadable;
    return int(share);
}

QString channelRefusal(const QString &channel)
{
    // An empty channel is accepted because channelOf reads it as the stable one.
    if (channel.isEmpty() || releasemodel::isChannelName(channel))
        return QString();
    return QStringLiteral("unreadable channel");
}

bool matches(const QString &text, const QString &pattern)
{
    return QRegularExpression(pattern).match(text).hasMatch();
}

// Whether `name` ends with `suffixLength` characters of the form `pattern`.
QString withoutSuffix(const QString &name, int suffixLength, const QString &pattern)
{
    // A name that consists of the suffix alone is turned down too, since nothing would be left of
    // it. "a.txt" with a package suffix has 5 + 37 = 42 characters, and the first 5 are returned.
    if (name.size() <= suffixLength || !matches(name.right(suffixLength), pattern))
        return QString();
    return name.left(name.size() - suffixLength);
}

} // namespace

bool ServerManifest::operator==(const ServerManifest &other) const
{
    // A member added to the struct must join this chain, or manifests that differ only in it
    // compare equal.
    return updateVersion == other.updateVersion && updateUrl == other.updateUrl &&
           updateSystemName == other.updateSystemName && updateSystemMd5 == other.updateSystemMd5 &&
           updateIndexFile == other.updateIndexFile &&
           updateSystemSha256 == other.updateSystemSha256 && expires == other.expires &&
           updateSystemPackageSize == other.updateSystemPackageSize &&
           updateSystemSize == other.updateSystemSize && release == other.release &&
           rollout == other.rollout && channel == other.channel;
}

bool InstalledRecord::operator==(const InstalledRecord &other) const
{
    return release == other.release && updaterRelease == other.updaterRelease &&
           updaterMd5 == other.updaterMd5 && updaterVersion == other.updaterVersion;
}

void ServerFileIndex::append(const UpdateFileEntry &entry, const QString &sha256,
                             qint64 packageSize, qint64 size, FileMode mode,
                             const filepatches::FilePatches &patches)
{
    // Each list grows by one here, even when a value is unstated. Adding to just one of them
    // elsewhere would pair later files with the wrong digests and sizes.
    fileList.append(entry);
    fileSha256.append(sha256);
    filePackageSize.append(packageSize);
    fileSize.append(size);
    fileMode.append(mode);
    filePatches.append(patches);
}

bool ServerFileIndex::operator==(const ServerFileIndex &other) const
{
    // The patch refusals count as well: an index whose patches were refused differs from one that
    // never offered them.
    return version == other.version && updateUrl == other.updateUrl && fileList == other.fileList &&
           expires == other.expires && fileSha256 == other.fileSha256 &&
           filePackageSize == other.filePackageSize && fileSize == other.fileSize &&
           fileMode == other.fileMode && filePatches == other.filePatches &&
           patchRefusals == other.patchRefusals && channel == other.channel;
}

namespace releasemodel {

QString updaterName()
{
    return places::updaterExeName;
}

bool isMd5Text(const QString &text)
{
    // Upper-case digits fail here, although unpackedNameOf and patchedNameOf accept them in a
    // name.
    static const QRegularExpression form(QStringLiteral("\\A[0-9a-f]{32}\\z"));
    return form.match(text).hasMatch();
}

bool isSha256Text(const QString &text)
{
    return filedigest::isSha256Text(text);
}

QString packageName(const QString &fileName, const QString &md5)
{
    // unpackedNameOf takes this apart again; packageSuffixLength must follow any change to the
    // form.
    return fileName + QLatin1Char('.') + md5 + packageSuffix;
}

QString unpackedNameOf(const QString &packageName)
{
    return withoutSuffix(packageName, packageSuffixLength,
                         QStringLiteral("\\A\\.[0-9a-fA-F]{32}\\.zip\\z"));
}

QString patchedNameOf(const QString &patchName)
{
    // The suffixes begin with a dot, which unescaped would match any character. Both have to keep
    // the four characters that patchSuffixLength counts on.
    static const QString form =
        QStringLiteral("\\A\\.[0-9a-fA-F]{32}\\.[0-9a-fA-F]{32}(%1|%2)\\z")
            .arg(QRegularExpression::escape(filepatches::suffix),
                 QRegularExpression::escape(deltapatch::suffix));
    return withoutSuffix(patchName, patchSuffixLength, form);
}

bool survivesUrl(const QString &filesUrl, const QString &name)
{
    // The name is added unescaped, so characters with a meaning in URLs can change it. "a#b"
    // leaves a fragment, "a?b" a query, and "a%20b" decodes to "a b", which no longer equals the
    // name. The base path is decoded as well, so escapes in it do no harm to the comparison.
    const QUrl url(filesUrl + name, QUrl::TolerantMode);
    return url.isValid() && !url.hasQuery() && !url.hasFragment() &&
           url.path(QUrl::FullyDecoded) ==
               QUrl(filesUrl, QUrl::TolerantMode).path(QUrl::FullyDecoded) + name;
}

QString updaterPackageName(const ServerManifest &manifest)
{
    return packageName(manifest.updateSystemName, manifest.updateSystemMd5);
}

QString stableChannel()
{
    return QStringLiteral("stable");
}

bool isChannelName(const QString &name)
{
    // One to 32 characters, the first a letter or digit, so a channel name cannot begin with "-"
    // or "_".
    static const QRegularExpression form(QStringLiteral("\\A[a-z0-9][a-z0-9_-]{0,31}\\z"));
    // The path rules too, so that the name means one entry on every system
    // that holds a tree.
    return form.match(name).hasMatch() && !name.isEmpty() && name != QLatin1String(".") &&
           pathrules::isSafePathComponent(name);
}

QString channelOf(const QString &stated)
{
    return stated.isEmpty() ? stableChannel() : stated;
}

int rolloutShare(const ServerManifest &manifest)
{
    // A manifest without a rollout is meant for everyone. An unreadable rollout comes back as its
    // marker, not as a share, so manifestRefusal has to be asked before this number is used.
    return manifest.rollout == ServerManifest::rolloutUnstated ? 100 : manifest.rollout;
}

QString stagedFileName(const QString &release, const QString &fileName)
{
    // Each release gets a directory of its own: release "1.2" and file "lib/a.dll" give
    // "1.2/lib/a.dll".
    return release + QLatin1Char('/') + fileName;
}

QStringList droppedFileNames(const ServerFileIndex &previous, const ServerFileIndex &next)
{
    // Holds the names of the next release and, as the loop below goes on, the dropped ones too, so
    // a name listed twice in the previous index is returned once.
    QSet<QString> kept;
    for (const UpdateFileEntry &entry : next.fileList)
        kept.insert(entry.fileName);
    QStringList dropped;
    for (const UpdateFileEntry &entry : previous.fileList) {
        // A name that breaks the path rules is passed over without a word, so it never reaches the
        // returned list.
        if (kept.contains(entry.fileName) || !pathrules::isSafeRelativePath(entry.fileName))
            continue;
        kept.insert(entry.fileName);
        dropped.append(entry.fileName);
    }
    return dropped;
}

} // namespace releasemodel

ServerManifest readManifest(const QJsonObject &object)
{
    // The values fill the struct in the order its members are declared. Most are texts, so two
    // that are swapped would still compile and end up in each other's place.
    return {text(object, member::updateVersion),
            text(object, member::updateUrl),
            text(object, member::updateSystemName),
            text(object, member::updateSystemMd5),
            text(object, member::updateIndexFile),
            text(object, member::updateSystemSha256),
            text(object, member::expires),
            byteCount(object, member::updateSystemPackageSize),
            byteCount(object, member::updateSystemSize),
            text(object, member::release),
            rolloutOf(object.value(member::rollout)),
            text(object, member::channel)};
}

ServerFileIndex readFileIndex(const QJsonObject &object)
{
    ServerFileIndex index;
    index.version = text(object, member::version);
    index.updateUrl = text(object, member::updateUrl);
    index.expires = text(object, member::expires);
    index.channel = text(object, member::channel);
    // A "file_list" that is absent or not an array gives an index without files, and the reader
    // does not report it.
    const QJsonArray files = object.value(member::fileList).toArray();
    index.fileList.reserve(files.size());
    for (const QJsonValue &value : files) {
        // An element that is not an object becomes an entry of empty texts and is not skipped.
        // fileIndexRefusal later turns such an index away, because an empty hash is no MD5.
        const QJsonObject entry = value.toObject();
        const UpdateFileEntry file{text(entry, member::fileName), text(entry, member::version),
                                   text(entry, member::hash)};
        QString refusal;
        const filepatches::FilePatches patches =
            filepatches::fromJson(entry.value(filepatches::memberName), file.hash, refusal);
        // Bad patches cost only the patches: the file stays in the list with none, and the reason
        // is kept under its name.
        if (!refusal.isEmpty())
            index.patchRefusals.append(file.fileName + QStringLiteral(": ") + refusal);
        index.append(file, text(entry, member::sha256), byteCount(entry, member::packageSize),
                     byteCount(entry, member::size), modeOf(entry.value(member::program)), patches);
    }
    return index;
}

bool readManifest(const QByteArray &bytes, ServerManifest &manifest)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    // The manifest is overwritten even when parsing fails, and then holds empty and unstated
    // values, so the result must be checked before it is used. True means only that the bytes were
    // a JSON object; what it contains is left to manifestRefusal.
    manifest = readManifest(document.object());
    return error.error == QJsonParseError::NoError && document.isObject();
}

bool readFileIndex(const QByteArray &bytes, ServerFileIndex &index)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    // As with the manifest, a failed read still replaces what `index` held, here with an index
    // that lists no files.
    index = readFileIndex(document.object());
    return error.error == QJsonParseError::NoError && document.isObject();
}

QByteArray installedRecordDocument(const InstalledRecord &record)
{
    QJsonObject object;
    // A record with nothing in it becomes an empty object, which readInstalledRecord accepts and
    // reads back as the same record.
    insertText(object, member::release, record.release);
    insertText(object, member::updaterRelease, record.updaterRelease);
    insertText(object, member::updaterMd5, record.updaterMd5);
    insertText(object, member::updaterVersion, record.updaterVersion);
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

bool readInstalledRecord(const QByteArray &bytes, InstalledRecord &record)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    const QJsonObject object = document.object();
    // Assigned in the declared order of the struct's members, and replaced even when the bytes
    // cannot be parsed.
    record = {text(object, member::release), text(object, member::updaterRelease),
              text(object, member::updaterMd5), text(object, member::updaterVersion)};
    return error.error == QJsonParseError::NoError && document.isObject();
}

QByteArray manifestDocument(const ServerManifest &manifest)
{
    // The five members every reader has always known are always written.
    QJsonObject object;
    object.insert(member::updateVersion, manifest.updateVersion);
    object.insert(member::updateUrl, manifest.updateUrl);
    object.insert(member::updateSystemName, manifest.updateSystemName);
    object.insert(member::updateSystemMd5, manifest.updateSystemMd5);
    object.insert(member::updateIndexFile, manifest.updateIndexFile);
    insertText(object, member::updateSystemSha256, manifest.updateSystemSha256);
    insertCount(object, member::updateSystemPackageSize, manifest.updateSystemPackageSize);
    insertCount(object, member::updateSystemSize, manifest.updateSystemSize);
    insertText(object, member::expires, manifest.expires);
    insertText(object, member::release, manifest.release);
    // A share of 0 has to be written: left out, it would read back as unstated, which rolloutShare
    // turns into 100. The negative markers are not written.
    if (manifest.rollout >= 0)
        object.insert(member::rollout, manifest.rollout);
    insertText(object, member::channel, manifest.channel);
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

QByteArray fileIndexDocument(const ServerFileIndex &index)
{
    QJsonArray list;
    for (int i = 0; i < index.fileList.size(); ++i) {
        const UpdateFileEntry &entry = index.fileList.at(i);
        QJsonObject object;
        object.insert(member::fileName, entry.fileName);
        object.insert(member::version, entry.version);
        object.insert(member::hash, entry.hash);
        // The lists beside fileList may be shorter than it. `value` then gives an empty or
        // unstated default, and the member is left out.
        insertText(object, member::sha256, index.fileSha256.value(i));
        insertCount(object, member::packageSize, index.filePackageSize.value(i, -1));
        insertCount(object, member::size, index.fileSize.value(i, -1));
        const FileMode mode = index.fileMode.value(i, FileMode::Unstated);
        // Unstated must not be written as false, which modeOf would read back as Plain.
        if (mode != FileMode::Unstated)
            object.insert(member::program, mode == FileMode::Program);
        // A list that is not empty proves that position i exists, so `at` cannot run past the end.
        if (!index.filePatches.value(i).isEmpty())
            object.insert(filepatches::memberName, filepatches::toJson(index.filePatches.at(i)));
        list.append(object);
    }
    QJsonObject object;
    object.insert(member::version, index.version);
    object.insert(member::updateUrl, index.updateUrl);
    object.insert(member::fileList, list);
    insertText(object, member::expires, index.expires);
    insertText(object, member::channel, index.channel);
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

bool hasSafePaths(const ServerFileIndex &index)
{
    // An empty version passes, as it adds no level to a path.
    if (!pathrules::isSafePathComponent(index.version))
        return false;
    for (const UpdateFileEntry &entry : index.fileList) {
        // The hash is checked along with the name because it becomes part of the package's name.
        if (!pathrules::isSafeRelativePath(entry.fileName) ||
            !pathrules::isSafePathComponent(entry.hash))
            return false;
    }
    return true;
}

QString manifestRefusal(const ServerManifest &manifest)
{
    // The rollout and the channel are judged even when no updater is offered, since they concern
    // the release as a whole.
    if (manifest.rollout == ServerManifest::rolloutUnreadable)
        return QStringLiteral("unreadable rollout");
    const QString channel = channelRefusal(manifest.channel);
    if (!channel.isEmpty())
        return channel;
    // The updater's name and digests matter only when there is one, so a manifest without it is
    // accepted at this point.
    if (!manifest.offersUpdater())
        return QString();
    // The install tool replaces only the updater it knows: a package under
    // another name would be staged as an updater and never put in place.
    if (manifest.updateSystemName != releasemodel::updaterName())
        return QStringLiteral("the updater is named ") + manifest.updateSystemName;
    if (!releasemodel::isMd5Text(manifest.updateSystemMd5))
        return QStringLiteral("unreadable update_system_md5");
    // The SHA-256 may be absent here, but one that is stated must be well formed.
    // unsizedUpdaterRefusal is the check that demands it.
    if (!manifest.updateSystemSha256.isEmpty() &&
        !releasemodel::isSha256Text(manifest.updateSystemSha256))
        return QStringLiteral("unreadable update_system_sha256");
    return QString();
}

QString fileIndexRefusal(const ServerFileIndex &index)
{
    const QString channel = channelRefusal(index.channel);
    if (!channel.isEmpty())
        return channel;
    for (int i = 0; i < index.fileList.size(); ++i) {
        const UpdateFileEntry &entry = index.fileList.at(i);
        // The digest names the package and the staged patch result.
        if (!releasemodel::isMd5Text(entry.hash))
            return QStringLiteral("unreadable hash for ") + entry.fileName;
        // The whole package name is tested, as that is what gets joined to the files URL.
        if (!releasemodel::survivesUrl(index.updateUrl,
                                       releasemodel::packageName(entry.fileName, entry.hash)))
            return QStringLiteral("name changes in its URL: ") + entry.fileName;
        // A missing digest gives an empty text and passes; signedFileIndexRefusal is the check
        // that insists on one for each file.
        const QString sha256 = index.fileSha256.value(i);
        if (!sha256.isEmpty() && !releasemodel::isSha256Text(sha256))
            return QStringLiteral("unreadable sha256 for ") + entry.fileName;
    }
    return QString();
}

QString expiryRefusal(const QString &expires, const QDateTime &now)
{
    if (expires.isEmpty())
        return QStringLiteral("no expiry");
    // Both tests are needed: Qt's ISO parser also takes forms such as a date alone or an offset in
    // place of "Z", while the pattern would let a month 13 through.
    static const QRegularExpression form(
        QStringLiteral("\\A[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\\z"));
    const QDateTime at = QDateTime::fromString(expires, Qt::ISODate);
    if (!form.match(expires).hasMatch() || !at.isValid())
        return QStringLiteral("unreadable expiry ") + expires;
    // The stated moment itself already counts as expired. Instants are compared, so `now` may be
    // in any time zone.
    if (now >= at)
        return QStringLiteral("expired at ") + expires;
    return QString();
}

QString unsizedUpdaterRefusal(const ServerManifest &manifest)
{
    // A signed download always has a bound: without one a mirror could send
    // without end.
    if (manifest.updateSystemSha256.isEmpty() || manifest.updateSystemPackageSize < 0 ||
        manifest.updateSystemSize < 0)
        return QStringLiteral("no size or sha256 for the updater");
    return QString();
}

QString signedManifestRefusal(const ServerManifest &manifest, const QDateTime &now)
{
    // Runs first, so a malformed manifest is reported as such even when it has also expired.
    // unsizedUpdaterRefusal is not part of this check and has to be asked separately.
    const QString refusal = manifestRefusal(manifest);
    if (!refusal.isEmpty())
        return refusal;
    return expiryRefusal(manifest.expires, now);
}

QString signedFileIndexRefusal(const ServerFileIndex &index, const QDateTime &now)
{
    // Equal lengths are what allow `at(i)` on the digests below. Unlike signedManifestRefusal,
    // this function does not run the plain checks, so fileIndexRefusal must be called as well.
    if (index.fileSha256.size() != index.fileList.size())
        return QStringLiteral("digests do not match the file list");
    for (int i = 0; i < index.fileList.size(); ++i) {
        if (!releasemodel::isSha256Text(index.fileSha256.at(i)))
            return QStringLiteral("no sha256 for ") + index.fileList.at(i).fileName;
    }
    // For an index without files the loop does nothing and the expiry alone decides.
    return expiryRefusal(index.expires, now);
}
