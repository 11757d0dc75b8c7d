#include "publisher.h"

#include "documents.h"
#include "filedigest.h"
#include "fileversion.h"
#include "namerules.h"
#include "outputtree.h"
#include "packagewriter.h"
#include "places.h"
#include "progress.h"
#include "publishoptions.h"
#include "releasescan.h"
#include "terminal.h"
#include "versioncompare.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

namespace {

QString canonicalOrAbsolute(const QString &path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

bool isSameOrBelow(const QString &path, const QString &dir)
{
    return path == dir ||
           path.startsWith(dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/'));
}

bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size() && file.flush();
}

class Run
{
public:
    Run(const PublishOptions &options, QTextStream &out, QTextStream &err)
        : options(options), out(out), err(err), tree(options.outputDir)
    {
    }

    QString run();

private:
    QString checkPlaces();
    QString checkPublishedRelease();
    QString scan();
    QString chooseUpdater();
    QString pack(const QString &sourcePath, const QString &relativePath, const QString &memberName,
                 const QString &packageDir, qint64 size, Progress &progress, QString &md5);
    QString checkSameRelease(const QByteArray &fileIndex);
    void warnUnchangedVersions();
    void summarise() const;

    const PublishOptions &options;
    QTextStream &out;
    QTextStream &err;
    OutputTree tree;
    ReleaseScan release;
    QString updaterSource;
    PublishedUpdater updater;
    bool hasPublishedIndex = false;
    QByteArray publishedIndex;
    quint32 publishedNumber = 0;
    qint64 packageBytes = 0;
    qint64 fileBytes = 0;
    UpdateFileList entries;
    QStringList moveOrder;
};

QString Run::checkPlaces()
{
    if (!QFileInfo(options.releaseDir).isDir())
        return QStringLiteral("not a directory: %1").arg(options.releaseDir);
    // The scan would otherwise take earlier output for wallet files.
    if (isSameOrBelow(canonicalOrAbsolute(options.outputDir),
                      canonicalOrAbsolute(options.releaseDir)))
        return QStringLiteral("the output directory lies inside the release directory");
    return QString();
}

QString Run::checkPublishedRelease()
{
    const QString path = tree.outputDir() + QLatin1Char('/') + namerules::fileIndexName;
    if (!QFileInfo::exists(path))
        return QString();
    hasPublishedIndex = true;
    QFile file(path);
    bool ok = false;
    if (file.open(QIODevice::ReadOnly)) {
        publishedIndex = file.readAll();
        publishedNumber = publishedRelease(publishedIndex, ok);
    }
    if (!ok) {
        hasPublishedIndex = false;
        if (!options.force)
            return QStringLiteral("cannot read the release that %1 publishes now; "
                                  "--force publishes over it")
                .arg(path);
        return QString();
    }
    if (publishedNumber > options.release.toUInt() && !options.force)
        return QStringLiteral("%1 already publishes release %2, newer than %3; updaters that "
                              "have it would not go back. --force publishes anyway")
            .arg(tree.outputDir())
            .arg(publishedNumber)
            .arg(options.release);
    return QString();
}

QString Run::scan()
{
    release = scanRelease(options.releaseDir, options.filesUrl, options.packagesSubdir.isEmpty());
    if (!release.refusals.isEmpty()) {
        QString message = QStringLiteral("refused %1 name(s) in %2:")
                              .arg(release.refusals.size())
                              .arg(options.releaseDir);
        for (const QString &refusal : qAsConst(release.refusals))
            message += QLatin1String("\n  ") + refusal;
        return message;
    }
    return QString();
}

QString Run::chooseUpdater()
{
    if (!options.updaterVersion.isEmpty()) {
        updater = {options.updaterVersion, options.updaterMd5};
        const QString package = namerules::packageName(places::updaterExeName, updater.md5);
        if (!QFileInfo::exists(tree.outputDir() + QLatin1Char('/') + package) && !options.force)
            return QStringLiteral("%1 does not hold %2, which the manifest would send older "
                                  "updaters to; publish it with --updater")
                .arg(tree.outputDir(), package);
        return QString();
    }
    updaterSource = options.updaterPath.isEmpty() ? release.updaterPath : options.updaterPath;
    if (updaterSource.isEmpty())
        return QString();
    if (!QFileInfo(updaterSource).isFile())
        return QStringLiteral("no updater at %1").arg(updaterSource);
    // An updater without a version resource (a build for a platform without
    // them) is told apart by its digest: installed updaters that carry no
    // FileVersion either compare digests, while versioned ones keep theirs.
    updater.version = platform::fileVersion(updaterSource);
    updater.md5 = filedigest::fileMd5(updaterSource);
    if (updater.version.isEmpty())
        err << QStringLiteral("zev-publish: warning: %1 has no FileVersion: only installed "
                              "updaters without one will replace themselves with it")
                   .arg(updaterSource)
            << Qt::endl;
    return QString();
}

// Packs one file into the temporary tree at packageDir/<relativePath>.<md5>.zip.
QString Run::pack(const QString &sourcePath, const QString &relativePath, const QString &memberName,
                  const QString &packageDir, qint64 size, Progress &progress, QString &md5)
{
    progress.startFile(relativePath, size);
    md5 = filedigest::fileMd5(sourcePath);
    if (md5.isEmpty())
        return QStringLiteral("%1 disappeared while it was published").arg(sourcePath);
    QString packageRelative = relativePath + QLatin1Char('.') + md5 + QLatin1String(".zip");
    if (!packageDir.isEmpty())
        packageRelative = packageDir + QLatin1Char('/') + packageRelative;
    const QString zipPath = tree.buildPath(packageRelative);
    if (!QDir().mkpath(QFileInfo(zipPath).absolutePath()))
        return QStringLiteral("cannot create the directory of %1").arg(zipPath);

    QString packed;
    const QString why = writePackage(sourcePath, memberName, zipPath, packed,
                                     [&progress](qint64 bytes) { progress.addBytes(bytes); });
    if (!why.isEmpty())
        return why;
    // The digest in the file index must be that of the bytes in the package.
    if (packed != md5)
        return QStringLiteral("%1 changed while it was published").arg(sourcePath);
    progress.finishFile();
    packageBytes += QFileInfo(zipPath).size();
    moveOrder << packageRelative;
    return QString();
}

// A release number that clients have recorded is never fetched again, so
// its contents must not change under the same number.
QString Run::checkSameRelease(const QByteArray &fileIndex)
{
    if (hasPublishedIndex && publishedNumber == options.release.toUInt() &&
        publishedIndex != fileIndex && !options.force)
        return QStringLiteral("%1 already publishes release %2 with other files; updaters "
                              "that have it would never fetch the change. Use a new release "
                              "number, or --force")
            .arg(tree.outputDir(), options.release);
    return QString();
}

QString Run::run()
{
    for (QString (Run::*step)() :
         {&Run::checkPlaces, &Run::checkPublishedRelease, &Run::scan, &Run::chooseUpdater}) {
        const QString problem = (this->*step)();
        if (!problem.isEmpty())
            return problem;
    }

    qint64 totalBytes = 0;
    for (const ReleaseFile &file : qAsConst(release.files))
        totalBytes += file.size;
    const qint64 updaterSize = updaterSource.isEmpty() ? 0 : QFileInfo(updaterSource).size();
    const int totalFiles = release.files.size() + (updaterSource.isEmpty() ? 0 : 1);

    QString problem = tree.prepare();
    if (!problem.isEmpty())
        return problem;

    Progress progress(out, stdoutIsTerminal(), totalFiles, totalBytes + updaterSize);
    for (const ReleaseFile &file : qAsConst(release.files)) {
        const QString version = platform::fileVersion(file.absolutePath);
        QString md5;
        problem = pack(file.absolutePath, file.relativePath,
                       file.relativePath.section(QLatin1Char('/'), -1), options.packagesSubdir,
                       file.size, progress, md5);
        if (!problem.isEmpty())
            return problem;
        entries.append({file.relativePath, version, md5});
        fileBytes += file.size;
    }
    if (!updaterSource.isEmpty()) {
        QString md5;
        problem = pack(updaterSource, places::updaterExeName, places::updaterExeName, QString(),
                       updaterSize, progress, md5);
        if (!problem.isEmpty())
            return problem;
        if (md5 != updater.md5)
            return QStringLiteral("%1 changed while it was published").arg(updaterSource);
    }
    progress.finish();

    const QByteArray manifest = manifestDocument(options.baseUrl, updater);
    const QByteArray fileIndex = fileIndexDocument(options.release, options.filesUrl, entries);
    problem = checkSameRelease(fileIndex);
    if (!problem.isEmpty())
        return problem;
    warnUnchangedVersions();
    if (!writeBytes(tree.buildPath(namerules::manifestName), manifest) ||
        !writeBytes(tree.buildPath(namerules::fileIndexName), fileIndex))
        return QStringLiteral("cannot write the server documents");

    // The file index names every package, the manifest the updater package:
    // each goes live only once what it names is in place.
    moveOrder << namerules::manifestName << namerules::fileIndexName;
    problem = tree.moveIntoPlace(moveOrder);
    if (!problem.isEmpty())
        return problem;
    summarise();
    return QString();
}

// An installed file with a version resource is judged by its version alone,
// so new contents under a version that did not rise never reach a wallet
// that has the earlier release.
void Run::warnUnchangedVersions()
{
    if (!hasPublishedIndex)
        return;
    const QHash<QString, UpdateFileEntry> earlier = publishedEntries(publishedIndex);
    for (const UpdateFileEntry &entry : qAsConst(entries)) {
        const auto previous = earlier.constFind(entry.fileName);
        if (previous == earlier.cend() || previous->hash == entry.hash ||
            previous->version.isEmpty() ||
            versioncompare::compare(previous->version, entry.version) < 0)
            continue;
        err << QStringLiteral(
                   "zev-publish: warning: %1 changed but its FileVersion %2 is not above "
                   "the published %3; wallets that have the earlier file keep it")
                   .arg(entry.fileName,
                        entry.version.isEmpty() ? QStringLiteral("(none)") : entry.version,
                        previous->version)
            << Qt::endl;
    }
}

void Run::summarise() const
{
    out << QStringLiteral("Published release %1 to %2: %3 file(s), %4, in packages of %5.")
               .arg(options.release, tree.outputDir())
               .arg(entries.size())
               .arg(byteCount(fileBytes), byteCount(packageBytes))
        << Qt::endl;
    if (!updaterSource.isEmpty())
        out << QStringLiteral("Updater %1 (md5 %2) from %3.")
                   .arg(updater.version, updater.md5, updaterSource)
            << Qt::endl;
    else if (!updater.version.isEmpty())
        out << QStringLiteral("Updater %1 (md5 %2), package already published.")
                   .arg(updater.version, updater.md5)
            << Qt::endl;
    else
        out << QStringLiteral("No updater: the manifest offers none.") << Qt::endl;
    for (const QString &skipped : release.skipped)
        out << QStringLiteral("Not listed: %1 (%2).")
                   .arg(skipped,
                        skipped == places::updaterExeName
                            ? QStringLiteral("the updater travels through the manifest")
                            : QStringLiteral("the updater writes the install tool out itself"))
            << Qt::endl;
}

} // namespace

int publish(const PublishOptions &options, QTextStream &out, QTextStream &err)
{
    const QString problem = Run(options, out, err).run();
    if (problem.isEmpty())
        return 0;
    out.flush();
    err << QStringLiteral("zev-publish: ") << problem << Qt::endl;
    return 1;
}
