/*
 * Compares the release's file index with what is known of the installed files and picks the
 * entries to fetch, as a patch where one fits, else as a package. It also works out where a
 * transfer lands in the staging directory. Nothing here reads or writes a file.
 */
#include "downloadplan.h"

#include "versioncompare.h"

#include <QDir>

namespace {

bool differs(const UpdateFileEntry &entry, const LocalFacts &facts)
{
    // An installed file newer than the listed one does not differ, so it is not replaced. Without
    // a version, an unknown MD5 counts as different.
    if (!facts.installedVersion.isEmpty())
        return versioncompare::compare(facts.installedVersion, entry.version) < 0;
    return facts.installedMd5.isEmpty() || facts.installedMd5 != entry.hash;
}

} // namespace

UpdateFileList DownloadPlan::pendingFiles(const ServerFileIndex &index) const
{
    UpdateFileList list;
    list.reserve(files.size());
    // Entries are positions, so `index` has to be the one the plan was made from.
    for (const PlannedFile &file : files)
        list.append(index.fileList.at(file.entry));
    return list;
}

DownloadPlan planDownloads(const ServerFileIndex &index, const QVector<LocalFacts> &facts)
{
    DownloadPlan plan;
    const int count = qMin(index.fileList.size(), facts.size());
    for (int entry = 0; entry < count; ++entry) {
        const LocalFacts &fact = facts.at(entry);
        if (!differs(index.fileList.at(entry), fact))
            continue;
        PlannedFile file{entry, fact.stagedIntact, -1};
        const filepatches::FilePatches offered = index.filePatches.value(entry);
        // Without an installed MD5 no patch is looked for, and -1 stays.
        for (int patch = 0; patch < offered.size() && !fact.installedMd5.isEmpty(); ++patch) {
            if (offered.at(patch).from == fact.installedMd5)
                file.patch = patch;
        }
        plan.files.append(file);
    }
    return plan;
}

QString stagedPathFor(const QString &stagingDir, const QString &release, const QUrl &url,
                      const QUrl &baseUrl)
{
    const QString prefix =
        release.isEmpty() ? QStringLiteral("/") : QLatin1Char('/') + release + QLatin1Char('/');
    // Counted from the end of the request path, not matched against the base.
    const QString requestPath = url.path(QUrl::FullyDecoded);
    // With the base path "/up/", the request "/up/bin/a.zip" keeps its last 13 - 4 = 9 characters,
    // "bin/a.zip".
    const int length = requestPath.size() - baseUrl.path(QUrl::FullyDecoded).size();
    const QString relative = length < 0 ? requestPath : requestPath.right(length);
    const QString staged = stagingDir + prefix + relative;
    return isInsideStaging(staged, stagingDir) ? staged : QString();
}

QString unpackedPathOf(const QString &stagedPackagePath)
{
    return releasemodel::unpackedNameOf(stagedPackagePath);
}

QString patchedPathOf(const QString &stagedPatchPath)
{
    return releasemodel::patchedNameOf(stagedPatchPath);
}

bool isInsideStaging(const QString &path, const QString &stagingDir)
{
    // The closing slash keeps a sibling such as "stage2" from passing as inside "stage".
    const QString root = QDir::cleanPath(stagingDir) + QLatin1Char('/');
    return QDir::cleanPath(path).startsWith(root);
}
