/*
 * Gathers, per file name, the earlier versions that a patch can start from, and hands one out as a
 * readable file. load() checks a directory and then takes one of two ways: a tree with a file
 * index is read through that index and its packages, another directory through the files
 * themselves. Both ways end in add(), which fills byName with one entry per file name and MD5.
 * versionsOf() looks up that table, so load() has to run first. readablePath() shares no state
 * with the others and unpacks a package when the entry carries one.
 */
#include "earlierreleases.h"

#include "documents.h"
#include "filedigest.h"
#include "namerules.h"
#include "places.h"
#include "publishoptions.h"
#include "statefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <JlCompress.h>

#include <algorithm>

namespace {

// Resolves links and dots, so that two spellings of one directory compare equal.
// canonicalFilePath() is empty for a path that does not exist; the cleaned absolute path stands in
// then.
QString canonical(const QString &path)
{
    const QFileInfo info(path);
    return info.canonicalFilePath().isEmpty() ? QDir::cleanPath(info.absoluteFilePath())
                                              : info.canonicalFilePath();
}

// A missing file, broken JSON or a document that is not an object gives an empty object, whose
// members read as empty strings; packagesDirOf() relies on that.
QJsonObject jsonObject(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Where a published tree keeps its packages: the place of its file index's
// "update_url" below its manifest's.
QString packagesDirOf(const QString &dir)
{
    const QString baseUrl = jsonObject(dir + QLatin1Char('/') + namerules::manifestName)
                                .value(QLatin1String("update_url"))
                                .toString();
    const QString filesUrl = jsonObject(dir + QLatin1Char('/') + namerules::fileIndexName)
                                 .value(QLatin1String("update_url"))
                                 .toString();
    // With "B/" in the manifest and "B/files/" in the index, "files/" is left over and the
    // packages are looked for in dir/files. Equal URLs leave nothing, which means the tree's top.
    // The top is also the fallback when the URLs cannot be related.
    if (baseUrl.isEmpty() || !filesUrl.startsWith(baseUrl))
        return dir;
    QString below = filesUrl.mid(baseUrl.size());
    if (below.endsWith(QLatin1Char('/')))
        below.chop(1);
    return below.isEmpty() ? dir : dir + QLatin1Char('/') + below;
}

} // namespace

// Stops at the first directory that fails; entries added from the directories before it stay in
// byName.
QString EarlierReleases::load(const QStringList &dirs, const QString &releaseDir, quint32 release,
                              const QStringList &fileNames, QStringList &warnings)
{
    for (const QString &dir : dirs) {
        if (!QFileInfo(dir).isDir())
            return QStringLiteral("--previous %1 is not a directory").arg(dir);
        if (canonical(dir) == canonical(releaseDir))
            return QStringLiteral("--previous %1 is the release being published").arg(dir);

        const QString indexPath = dir + QLatin1Char('/') + namerules::fileIndexName;
        const QString statePath = places::stateFilePath(dir);
        const bool published = QFileInfo::exists(indexPath);
        quint32 number = 0;
        // An index decides how a directory is treated, even if a state file lies there too. A
        // published tree must give a readable release number, while an installed one without a
        // state file, or with a version that is no number, counts as release 0. For release 7, a
        // tree numbered 6 or 0 passes and one numbered 7 is refused below.
        if (published) {
            QFile index(indexPath);
            bool ok = false;
            if (index.open(QIODevice::ReadOnly))
                number = publishedRelease(index.readAll(), ok);
            if (!ok)
                return QStringLiteral("--previous %1: cannot read the release of %2")
                    .arg(dir, indexPath);
        } else if (QFileInfo::exists(statePath)) {
            number = canonicalRelease(StateFile(statePath).version()).toUInt();
        }
        // Patches lead from an earlier release to this one; a tree of this
        // release or a later one is a mistake in the command, not a source.
        if (number >= release)
            return QStringLiteral("--previous %1 holds release %2, not earlier than release %3")
                .arg(dir)
                .arg(number)
                .arg(release);
        const QString problem =
            published ? loadPublished(dir, fileNames, warnings) : loadInstalled(dir, fileNames);
        if (!problem.isEmpty())
            return problem;
    }
    // Sorting by MD5 makes the order independent of the order of the directories on the command
    // line.
    for (QVector<EarlierFile> &versions : byName)
        std::sort(versions.begin(), versions.end(),
                  [](const EarlierFile &a, const EarlierFile &b) { return a.md5 < b.md5; });
    return QString();
}

QString EarlierReleases::loadInstalled(const QString &dir, const QStringList &fileNames)
{
    for (const QString &name : fileNames) {
        const QString path = dir + QLatin1Char('/') + name;
        const QFileInfo info(path);
        // A name without a regular file here is no error: the file may be new in this release.
        // Links are passed over as well.
        if (!info.isFile() || info.isSymLink())
            continue;
        const QString md5 = filedigest::fileMd5(path);
        if (md5.isEmpty())
            return QStringLiteral("cannot read %1").arg(path);
        add(name, {md5, path, QString(), QString()});
    }
    return QString();
}

QString EarlierReleases::loadPublished(const QString &dir, const QStringList &fileNames,
                                       QStringList &warnings)
{
    // An index that cannot be opened or read gives no entries, so the loop below adds nothing.
    const QHash<QString, UpdateFileEntry> entries = [&] {
        QFile index(dir + QLatin1Char('/') + namerules::fileIndexName);
        return index.open(QIODevice::ReadOnly) ? publishedEntries(index.readAll())
                                               : QHash<QString, UpdateFileEntry>();
    }();
    const QString packagesDir = packagesDirOf(dir);
    for (const QString &name : fileNames) {
        const auto entry = entries.constFind(name);
        if (entry == entries.cend())
            continue;
        // The digest goes into the package's file name and is later compared case-sensitively, so
        // it is brought to one case here.
        const QString md5 = entry->hash.toLower();
        const QString package = packagesDir + QLatin1Char('/') + namerules::packageName(name, md5);
        // A missing package costs one patch, not the run: the user gets a warning and the other
        // files go on.
        if (!QFileInfo(package).isFile()) {
            warnings << QStringLiteral("no patch from %1 of %2: its package %3 is missing")
                            .arg(name, dir, package);
            continue;
        }
        // The member carries the last path component alone: for "bin/app" it is "app". The empty
        // path marks the entry as one to unpack.
        add(name, {md5, QString(), package, name.section(QLatin1Char('/'), -1)});
    }
    return QString();
}

void EarlierReleases::add(const QString &fileName, const EarlierFile &earlier)
{
    QVector<EarlierFile> &versions = byName[fileName];
    // The first entry with a given MD5 wins, whether it came from an installed or a published
    // tree; the content is the same either way.
    const bool known = std::any_of(versions.cbegin(), versions.cend(),
                                   [&](const EarlierFile &e) { return e.md5 == earlier.md5; });
    if (!known)
        versions.append(earlier);
}

QVector<EarlierFile> EarlierReleases::versionsOf(const QString &fileName, const QString &md5) const
{
    QVector<EarlierFile> versions;
    for (const EarlierFile &earlier : byName.value(fileName)) {
        if (earlier.md5 != md5)
            versions.append(earlier);
    }
    return versions;
}

QString EarlierReleases::readablePath(const EarlierFile &earlier, const QString &scratchDir,
                                      QString &why)
{
    // An installed file is handed out in place, without a copy and without a new MD5 check.
    if (earlier.packagePath.isEmpty())
        return earlier.path;
    if (!QDir().mkpath(scratchDir)) {
        why = QStringLiteral("cannot create %1").arg(scratchDir);
        return QString();
    }
    // Named by MD5, different versions do not collide in the scratch directory. A leftover is
    // removed first, so a failed extraction cannot pass with an older file.
    const QString target = scratchDir + QLatin1Char('/') + earlier.md5;
    QFile::remove(target);
    JlCompress::extractFile(earlier.packagePath, earlier.memberName, target);
    // The package is named after the file it holds; anything else is no
    // reference for a patch that updaters apply to that file.
    if (filedigest::fileMd5(target) != earlier.md5) {
        QFile::remove(target);
        why = QStringLiteral("%1 does not hold %2 with MD5 %3")
                  .arg(earlier.packagePath, earlier.memberName, earlier.md5);
        return QString();
    }
    return target;
}
