/*
 * Turns a release directory into a published tree of zip packages, optional patches, a manifest
 * and a file index. A Run first goes through a list of checks that also load its state, then packs
 * into a temporary tree, makes patches, writes and perhaps signs the two documents, and moves the
 * results into place. Steps share their findings through Run's fields and answer with a problem
 * text, where an empty string means go on. The order in which results are appended to moveOrder is
 * the order handed to the final move, so packages come before the documents that name them.
 * publish() wraps the run and turns its answer into output and an exit code.
 */
#include "publisher.h"

#include "documents.h"
#include "earlierreleases.h"
#include "filedigest.h"
#include "fileversion.h"
#include "interrupt.h"
#include "namerules.h"
#include "outputtree.h"
#include "packagewriter.h"
#include "deltamaker.h"
#include "deltapatch.h"
#include "patchmaker.h"
#include "places.h"
#include "progress.h"
#include "publishoptions.h"
#include "release.h"
#include "releasescan.h"
#include "releasesignature.h"
#include "signingkey.h"
#include "terminal.h"
#include "versioncompare.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTextStream>

namespace {

// Resolves symbolic links so that two spellings of one directory compare equal. Qt gives an empty
// canonical path for something that does not exist, which is normal for a new output directory;
// the cleaned absolute path stands in then.
QString canonicalOrAbsolute(const QString &path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

// A plain text comparison, so both arguments must have been normalised by canonicalOrAbsolute. The
// slash is added to keep sibling names apart: "/srv/release2" starts with "/srv/release" but not
// with "/srv/release/". The root directory already ends in a slash and gets no second one.
bool isSameOrBelow(const QString &path, const QString &dir)
{
    return path == dir ||
           path.startsWith(dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/'));
}

// A short write counts as failure, and so does a failed flush. QFile buffers its data, so without
// the flush a full disk could show up only when the file closes, where nothing would report it.
bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size() && file.flush();
}

// State of a single publishing run. The options and both streams are held by reference and must
// outlive it. Counters, lists and the move order only grow and are not reset, so each run needs a
// new object.
class Run
{
public:
    Run(const PublishOptions &options, QTextStream &out, QTextStream &err)
        : options(options), out(out), err(err), tree(options.outputDir)
    {
    }

    // Returns an empty string once the release is in place, otherwise the reason it stopped.
    // jsonSummary reads the fields this leaves behind and is therefore called afterwards.
    QString run();
    // The --json text of a run that ended with `problem` (empty: published).
    QByteArray jsonSummary(const QString &problem) const;

private:
    QString checkPlaces();
    QString checkOutputHolds();
    QString checkSameFilesBeforePacking();
    QString checkSigningKeyBuiltIn();
    // Said on standard error and kept for the JSON summary; with --strict
    // a `refusal` refuses instead.
    QString warn(const QString &text, bool refusal = false);
    QString checkPublishedRelease();
    QString scan();
    QString chooseUpdater();
    QString readSigningKey();
    // Asks the option rather than `signing`, because chooseUpdater runs before readSigningKey has
    // set that field.
    bool signingRequested() const { return !options.signingKeyPath.isEmpty(); }
    // Only builds the message. Callers decide with unsizedUpdaterRefusal whether the updater lacks
    // what a signed manifest needs.
    QString unsizedRefusal() const
    {
        return QStringLiteral("the signed manifest would offer updater %1 without its size and "
                              "SHA-256; publish it with --updater")
            .arg(updater.updateSystemMd5);
    }
    QString readEarlierReleases();
    QString makePatches(const ReleaseFile &file, const PackedDigests &digests,
                        filepatches::FilePatches &patches);
    QJsonObject summaryObject() const;
    QString pack(const QString &sourcePath, const QString &relativePath, const QString &memberName,
                 const QString &packageDir, qint64 size, Progress &progress,
                 PackedDigests &digests);
    QString writeDocuments(const QByteArray &manifest, const QByteArray &fileIndex);
    void removeStaleSignatures();
    QString checkSameRelease(const QByteArray &fileIndex);
    QString warnUnchangedVersions();
    void summarise() const;

    const PublishOptions &options;
    QTextStream &out;
    QTextStream &err;
    // buildPath gives places in the temporary tree, outputDir the published directory. Files are
    // written to the first and reach the second through moveIntoPlace.
    OutputTree tree;
    ReleaseScan release;
    // The executable to pack as the updater. Stays empty when the manifest offers an already
    // published updater or none, and much of the later code branches on that.
    QString updaterSource;
    ServerManifest updater; // the manifest, once written: the updater it offers
    ServerFileIndex index;  // the file index, filled as the files are packed
    // True once the existing file index has been read successfully. While it is false,
    // publishedIndex and publishedNumber must not be relied on, and the comparisons with the
    // published release are skipped.
    bool hasPublishedIndex = false;
    QByteArray publishedIndex;
    quint32 publishedNumber = 0;
    qint64 packageBytes = 0;
    qint64 fileBytes = 0;
    // Relative paths to move, in order: packages with their patches as they are made, then
    // signatures and documents. Something written to the temporary tree but not listed here is not
    // asked to be moved.
    QStringList moveOrder;
    QByteArray secretKey;
    // Set together with secretKey by readSigningKey; false means the documents go out unsigned.
    bool signing = false;
    QString expires; // UTC ISO 8601; empty: none
    // At least one document in the output directory had a signature beside it when the run began.
    bool publishedSigned = false;
    EarlierReleases earlier;
    int patchCount = 0;
    int deltaCount = 0; // of them delta patches
    int patchesLeftOut = 0;
    qint64 patchBytes = 0;
    qint64 patchMilliseconds = 0;   // making them, unpacking earlier files included
    qint64 patchedPackageBytes = 0; // what the patched files' packages weigh
    QStringList warnings;
    QHash<QString, QString> knownMd5; // by relative path, when read before packing
};

QString signaturePath(const QString &document)
{
    return document + releasesignature::signatureSuffix;
}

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

// Looks at what the output directory publishes now and loads it for the later comparisons. The
// signature test comes first so that it also applies where the file index itself is missing.
QString Run::checkPublishedRelease()
{
    for (const QString &document : {namerules::manifestName, namerules::fileIndexName}) {
        // One signature is enough, so a tree that has lost one of the two still counts as signed.
        if (QFileInfo::exists(signaturePath(tree.outputDir() + QLatin1Char('/') + document)))
            publishedSigned = true;
    }
    // Updaters built with keys would refuse every document from then on.
    if (publishedSigned && options.signingKeyPath.isEmpty() && !options.force)
        return QStringLiteral("%1 is signed; publishing without --signing-key would leave "
                              "updaters that check signatures without updates. --force "
                              "publishes unsigned and removes the old signatures")
            .arg(tree.outputDir());
    const QString path = tree.outputDir() + QLatin1Char('/') + namerules::fileIndexName;
    // Without a file index there is no earlier release to compare with, and the fields keep their
    // defaults.
    if (!QFileInfo::exists(path))
        return QString();
    hasPublishedIndex = true;
    QFile file(path);
    bool ok = false;
    if (file.open(QIODevice::ReadOnly)) {
        publishedIndex = file.readAll();
        publishedNumber = publishedRelease(publishedIndex, ok);
    }
    // With --force an unreadable index is treated like an absent one. Resetting the flag matters:
    // otherwise checkSameRelease and warnUnchangedVersions would work from contents that could not
    // be parsed.
    if (!ok) {
        hasPublishedIndex = false;
        if (!options.force)
            return QStringLiteral("cannot read the release that %1 publishes now; "
                                  "--force publishes over it")
                .arg(path);
        return QString();
    }
    // Equal numbers pass here. With release 12 published, 11 is refused and 13 accepted, while 12
    // goes on to checkSameFilesBeforePacking, which looks at the files themselves.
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
    // The last argument is true when packages go directly into the output directory instead of a
    // subdirectory of it.
    release = scanRelease(options.releaseDir, options.filesUrl, options.packagesSubdir.isEmpty());
    // All refused names are gathered into a single message, one per line, rather than ending at
    // the first.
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

// Settles what the manifest offers, in one of three ways: an updater already published, named by
// version and MD5; an executable to be packed in this run; or none. Only the second leaves
// updaterSource filled. It runs after scan because the release directory may itself contain the
// updater.
QString Run::chooseUpdater()
{
    if (!options.updaterVersion.isEmpty()) {
        updater.updateVersion = options.updaterVersion;
        updater.updateSystemMd5 = options.updaterMd5;
        updater.updateSystemName = releasemodel::updaterName();
        // A signed manifest must carry the updater's size and SHA-256 again:
        // the published manifest has them when it offers the same updater.
        QFile published(tree.outputDir() + QLatin1Char('/') + namerules::manifestName);
        ServerManifest earlier;
        // The size is tested before readAll so that an oversized file is not loaded. If any of
        // these conditions fails, the digest and sizes stay unset, and for a signed run the
        // package is read below instead.
        if (published.open(QIODevice::ReadOnly) && published.size() <= maxDocumentBytes &&
            readManifest(published.readAll(), earlier) &&
            earlier.updateSystemMd5 == updater.updateSystemMd5) {
            updater.updateSystemSha256 = earlier.updateSystemSha256;
            updater.updateSystemPackageSize = earlier.updateSystemPackageSize;
            updater.updateSystemSize = earlier.updateSystemSize;
        }
        const QString package = releasemodel::updaterPackageName(updater);
        const QString packagePath = tree.outputDir() + QLatin1Char('/') + package;
        if (!QFileInfo::exists(packagePath)) {
            // --force accepts a missing package, but in a signed run it does not lift the need for
            // size and SHA-256. These can still be known here if the published manifest offered
            // the same updater.
            if (!options.force)
                return QStringLiteral("%1 does not hold %2, which the manifest would send older "
                                      "updaters to; publish it with --updater")
                    .arg(tree.outputDir(), package);
            if (signingRequested() && !unsizedUpdaterRefusal(updater).isEmpty())
                return unsizedRefusal();
            return QString();
        }
        // Else the package itself says what a signed manifest must carry.
        if (signingRequested() && updater.updateSystemSha256.isEmpty()) {
            // Reached, for example, when the earlier release was unsigned: run() clears these
            // fields before it writes an unsigned manifest.
            PackedDigests digests;
            qint64 size = -1;
            const QString problem =
                readPackage(packagePath, releasemodel::updaterName(), digests, size);
            if (!problem.isEmpty())
                return problem;
            // Ties the package's contents to the MD5 given in the options. Without this the
            // signature would cover the size and SHA-256 of one updater next to the MD5 of
            // another.
            if (digests.md5 != updater.updateSystemMd5)
                return QStringLiteral("%1 holds an updater whose MD5 is %2, not %3")
                    .arg(package, digests.md5, updater.updateSystemMd5);
            updater.updateSystemSha256 = digests.sha256;
            updater.updateSystemPackageSize = digests.packageSize;
            updater.updateSystemSize = size;
        }
        return QString();
    }
    // A path given in the options wins over an updater found by the scan. If neither exists, the
    // manifest offers none, which is not an error.
    updaterSource = options.updaterPath.isEmpty() ? release.updaterPath : options.updaterPath;
    if (updaterSource.isEmpty())
        return QString();
    if (!QFileInfo(updaterSource).isFile())
        return QStringLiteral("no updater at %1").arg(updaterSource);
    // An updater without a version resource (a build for a platform without
    // them) is told apart by its digest: installed updaters that carry no
    // FileVersion either compare digests, while versioned ones keep theirs.
    updater.updateVersion = platform::fileVersion(updaterSource);
    // Taken long before the updater is packed. run() compares it with the digest of the packed
    // bytes, so an executable replaced in between stops the run.
    updater.updateSystemMd5 = filedigest::fileMd5(updaterSource);
    // Not marked as a refusal, so it stays a warning even with --strict and the returned string
    // can be ignored.
    if (updater.updateVersion.isEmpty())
        warn(QStringLiteral("%1 has no FileVersion: only installed updaters without one will "
                            "replace themselves with it")
                 .arg(updaterSource));
    return QString();
}

// With `refusal` and --strict the text comes back as a problem, is neither printed nor recorded
// here, and the caller has to return it. In every other case it is printed and recorded, and the
// empty return lets the caller go on.
QString Run::warn(const QString &text, bool refusal)
{
    if (refusal && options.strict)
        return text + QStringLiteral(" (--strict)");
    err << QStringLiteral("zev-publish: warning: ") << text << Qt::endl;
    warnings << text;
    return QString();
}

// Publishing mixes a release into whatever lies in OUTPUT_DIR: only an
// earlier published tree (or nothing) is taken for the server's.
QString Run::checkOutputHolds()
{
    const QDir output(options.outputDir);
    if (!output.exists() || options.force)
        return QString();
    // Hidden and system entries count as contents, so a directory holding nothing but a dotfile is
    // not empty.
    if (output.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
            .isEmpty())
        return QString();
    // Either document alone marks the directory as a published tree.
    for (const QString &document : {namerules::manifestName, namerules::fileIndexName}) {
        if (QFileInfo::exists(output.filePath(document)))
            return QString();
    }
    return QStringLiteral("%1 holds files but no published release (no %2 or %3); name an "
                          "empty or new directory, or --force to publish into it")
        .arg(tree.outputDir(), namerules::manifestName, namerules::fileIndexName);
}

// The same release number with other files is refused; found from the
// files' digests before anything is packed (the packing of a large release
// takes far longer). The digests are kept for the packing.
QString Run::checkSameFilesBeforePacking()
{
    // Matters only when the published number is being used again. Publishing identical files under
    // that number is allowed, and --force skips the comparison along with its hashing.
    if (!hasPublishedIndex || publishedNumber != options.release.toUInt() || options.force)
        return QString();
    const QHash<QString, UpdateFileEntry> published = publishedEntries(publishedIndex);
    // The loop visits only files of the new release and would not notice one that was dropped.
    // With three files published and two of them left unchanged, each lookup succeeds and only the
    // count tells the releases apart.
    bool same = published.size() == release.files.size();
    for (const ReleaseFile &file : qAsConst(release.files)) {
        // Hashing a large release takes a while, so an interrupt is looked for before each file.
        if (platform::interruptRequested())
            return QStringLiteral("interrupted");
        const QString md5 = filedigest::fileMd5(file.absolutePath);
        knownMd5.insert(file.relativePath, md5);
        const auto entry = published.constFind(file.relativePath);
        // A file absent from the published index, other contents, or another version each make the
        // releases differ.
        if (entry == published.cend() || entry->hash != md5 ||
            entry->version != platform::fileVersion(file.absolutePath))
            same = false;
    }
    if (same)
        return QString();
    return QStringLiteral("%1 already publishes release %2 with other files; updaters "
                          "that have it would never fetch the change. Use a new release "
                          "number, or --force")
        .arg(tree.outputDir(), options.release);
}

// An updater built with keys takes only what one of them signed; the keys
// lie in its executable as text (UTF-16 where the compiler stores Qt's
// string literals so, UTF-8 otherwise). Read in pieces: memory stays small
// whatever the program's size.
QString Run::checkSigningKeyBuiltIn()
{
    // Needs both the key and the executable, so it must follow readSigningKey and chooseUpdater.
    // An updater that is already published is not examined, as updaterSource is empty then.
    if (!signing || updaterSource.isEmpty())
        return QString();
    const QByteArray key = releasesignature::publicKeyOf(secretKey).toBase64();
    const QString keyText = QString::fromLatin1(key);
    // The same text as UTF-16 in this machine's byte order, two bytes for each character: 44
    // characters make 88 bytes.
    const QByteArray wide(reinterpret_cast<const char *>(keyText.utf16()), keyText.size() * 2);
    QFile file(updaterSource);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read %1: %2").arg(updaterSource, file.errorString());
    // Each window begins with the end of the previous one, so a key split across two reads is
    // still seen whole. The UTF-16 form is the longer of the two and its length therefore covers
    // both.
    const qint64 overlap = wide.size();
    QByteArray window;
    for (;;) {
        // Reads up to 1 MiB at a time; an empty result ends the search.
        const QByteArray piece = file.read(1 << 20);
        if (piece.isEmpty())
            break;
        window = window.right(int(overlap)) + piece;
        if (window.contains(key) || window.contains(wide))
            return QString();
    }
    // Passed as a refusal: a warning normally, an end to the run with --strict.
    return warn(QStringLiteral("the updater %1 does not carry the public key %2 of %3 among its "
                               "built-in keys: updaters built like it refuse this release "
                               "(build them with -DZEV_UPDATE_PUBLIC_KEYS naming that key)")
                    .arg(updaterSource, keyText, options.signingKeyPath),
                true);
}

// Without a key path the run stays unsigned and succeeds. `signing` is set only after the key has
// been read, so later code may use secretKey wherever it is true.
QString Run::readSigningKey()
{
    if (options.signingKeyPath.isEmpty())
        return QString();
    const QString problem = signingkey::readSecretKey(options.signingKeyPath, secretKey);
    if (!problem.isEmpty())
        return problem;
    signing = true;
    // Counted from the current time in UTC. Zero days leaves the text empty, which the summaries
    // report as no expiry.
    if (options.expiresDays > 0)
        expires =
            QDateTime::currentDateTimeUtc().addDays(options.expiresDays).toString(Qt::ISODate);
    return QString();
}

// Packs one file into the temporary tree at packageDir/<relativePath>.<md5>.zip.
QString Run::pack(const QString &sourcePath, const QString &relativePath, const QString &memberName,
                  const QString &packageDir, qint64 size, Progress &progress,
                  PackedDigests &digests)
{
    // The digest comes first because it is part of the package's name; writing the package then
    // yields a second one to compare with it. Totals and move order are touched only after that
    // comparison, so a failed file leaves no trace in them.
    progress.startFile(relativePath, size);
    // Reuses a digest from checkSameFilesBeforePacking to avoid reading the file twice. If the
    // file has changed since, the comparison after packing finds out. The updater is excluded
    // because a release file could have the same relative path while the executable comes from
    // elsewhere.
    const QString md5 = knownMd5.contains(relativePath) && sourcePath != updaterSource
                            ? knownMd5.value(relativePath)
                            : filedigest::fileMd5(sourcePath);
    // An empty digest is taken to mean that the file could no longer be read.
    if (md5.isEmpty())
        return QStringLiteral("%1 disappeared while it was published").arg(sourcePath);
    QString packageRelative = releasemodel::packageName(relativePath, md5);
    if (!packageDir.isEmpty())
        packageRelative = packageDir + QLatin1Char('/') + packageRelative;
    const QString zipPath = tree.buildPath(packageRelative);
    // The relative path may contain directories, which have to exist in the temporary tree before
    // the zip can be created.
    if (!QDir().mkpath(QFileInfo(zipPath).absolutePath()))
        return QStringLiteral("cannot create the directory of %1").arg(zipPath);

    const QString why = writePackage(sourcePath, memberName, zipPath, digests,
                                     [&progress](qint64 bytes) { progress.addBytes(bytes); });
    if (!why.isEmpty())
        return why;
    // The digest in the file index must be that of the bytes in the package.
    if (digests.md5 != md5)
        return QStringLiteral("%1 changed while it was published").arg(sourcePath);
    progress.finishFile();
    // Measured on the finished zip. makePatches compares patches with this figure, and a signed
    // index carries it.
    digests.packageSize = QFileInfo(zipPath).size();
    packageBytes += digests.packageSize;
    moveOrder << packageRelative;
    return QString();
}

// Gives the loader the paths of the current release, so it has to run after scan. Without previous
// directories `earlier` stays empty.
QString Run::readEarlierReleases()
{
    if (options.previousDirs.isEmpty())
        return QString();
    QStringList names;
    for (const ReleaseFile &file : qAsConst(release.files))
        names << file.relativePath;
    QStringList earlierWarnings;
    const QString problem = earlier.load(options.previousDirs, options.releaseDir,
                                         options.release.toUInt(), names, earlierWarnings);
    // Passed on even when loading failed, so the messages that led up to the problem are not lost.
    for (const QString &warning : qAsConst(earlierWarnings))
        warn(warning);
    return problem;
}

// Patches to the file just packed from each earlier version of it, beside
// its package: a zstd frame and a delta patch, the smaller kept, and kept only
// when smaller than the package.
QString Run::makePatches(const ReleaseFile &file, const PackedDigests &digests,
                         filepatches::FilePatches &patches)
{
    // Lies in the temporary tree and does not enter moveOrder.
    const QString scratch = tree.buildPath(QStringLiteral(".earlier"));
    QElapsedTimer clock;
    clock.start();
    // Counted however the loop ends.
    const auto counted = qScopeGuard([&] { patchMilliseconds += clock.elapsed(); });
    for (const EarlierFile &version : earlier.versionsOf(file.relativePath, digests.md5)) {
        QString why;
        const QString from = EarlierReleases::readablePath(version, scratch, why);
        // An empty path means the earlier file could not be made readable, and `why` holds the
        // reason.
        if (from.isEmpty())
            return why;
        // The name contains the digests of both ends and the format, so patches from different
        // versions, or in different formats, do not overwrite each other. The subdirectory matches
        // the one pack uses for the packages.
        const auto relativeOf = [&](filepatches::Format format) {
            const QString name =
                filepatches::patchName(file.relativePath, version.md5, digests.md5, format);
            return options.packagesSubdir.isEmpty()
                       ? name
                       : options.packagesSubdir + QLatin1Char('/') + name;
        };
        const QString zstdRelative = relativeOf(filepatches::Format::Zstd);
        const QString deltaRelative = relativeOf(filepatches::Format::Delta);
        MadePatch zstdMade;
        MadePatch deltaMade;
        QString problem =
            makePatch(from, file.absolutePath, tree.buildPath(zstdRelative), zstdMade);
        // A larger earlier file gets no delta attempt; the zstd patch is then the sole candidate.
        const bool deltaPossible = QFileInfo(from).size() <= deltapatch::maxReferenceSize;
        if (problem.isEmpty() && deltaPossible)
            problem = makeDeltaPatch(from, file.absolutePath, tree.buildPath(deltaRelative),
                                     deltaMade);
        // A path other than the version's own is an unpacked copy. It is deleted before the
        // problem is looked at, so neither outcome leaves it lying there.
        if (from != version.path)
            QFile::remove(from);
        if (!problem.isEmpty())
            return problem;
        // deltaPossible is tested first because deltaMade holds no result when no attempt was
        // made. On a tie the zstd patch wins: 900 bytes against 900 keeps zstd, 899 for the delta
        // keeps the delta.
        const bool deltaKept = deltaPossible && deltaMade.size < zstdMade.size;
        const QString keptRelative = deltaKept ? deltaRelative : zstdRelative;
        const MadePatch &made = deltaKept ? deltaMade : zstdMade;
        // Removes the loser. If no delta was made there is no such file, and the failed removal is
        // harmless.
        QFile::remove(tree.buildPath(deltaKept ? zstdRelative : deltaRelative));
        // Equal size is not good enough: for a package of 1000 bytes a patch of 1000 is dropped
        // and one of 999 kept. A dropped patch is counted but enters neither the index nor the
        // move order.
        if (made.size >= digests.packageSize) {
            QFile::remove(tree.buildPath(keptRelative));
            ++patchesLeftOut;
            continue;
        }
        patches.append({version.md5, made.size, made.sha256,
                        deltaKept ? filepatches::Format::Delta : filepatches::Format::Zstd});
        moveOrder << keptRelative;
        ++patchCount;
        deltaCount += deltaKept;
        patchBytes += made.size;
        // Added once per patch, not once per file. Two patches of 200 and 300 bytes for a 1000
        // byte package give 500 bytes in place of 2000, so the summary reports 1500 saved.
        patchedPackageBytes += digests.packageSize;
    }
    return QString();
}

// A release number that clients have recorded is never fetched again, so
// its contents must not change under the same number.
QString Run::checkSameRelease(const QByteArray &fileIndex)
{
    // A second test after checkSameFilesBeforePacking, this time on the finished file index and
    // still ahead of the move.
    if (hasPublishedIndex && publishedNumber == options.release.toUInt() &&
        !isSameRelease(publishedIndex, fileIndex) && !options.force)
        return QStringLiteral("%1 already publishes release %2 with other files; updaters "
                              "that have it would never fetch the change. Use a new release "
                              "number, or --force")
            .arg(tree.outputDir(), options.release);
    return QString();
}

QString Run::run()
{
    // The order carries dependencies. scan supplies the files and perhaps the updater for
    // chooseUpdater, the key check needs both updater and key, and the comparison of files needs
    // the published index as well as the scan. The first problem ends the run, before a temporary
    // tree is prepared or anything is packed.
    for (QString (Run::*step)() :
         {&Run::checkPlaces, &Run::checkOutputHolds, &Run::checkPublishedRelease, &Run::scan,
          &Run::chooseUpdater, &Run::readSigningKey, &Run::checkSigningKeyBuiltIn,
          &Run::checkSameFilesBeforePacking, &Run::readEarlierReleases}) {
        const QString problem = (this->*step)();
        if (!problem.isEmpty())
            return problem;
    }

    qint64 totalBytes = 0;
    for (const ReleaseFile &file : qAsConst(release.files))
        totalBytes += file.size;
    const qint64 updaterSize = updaterSource.isEmpty() ? 0 : QFileInfo(updaterSource).size();
    // The updater counts as one more file on the progress bar: 12 files and an updater make 13.
    const int totalFiles = release.files.size() + (updaterSource.isEmpty() ? 0 : 1);

    QString problem = tree.prepare();
    if (!problem.isEmpty())
        return problem;

    // With --json standard output is the summary's alone.
    Progress progress(options.json ? err : out, !options.json && stdoutIsTerminal(), totalFiles,
                      totalBytes + updaterSize);
    for (const ReleaseFile &file : qAsConst(release.files)) {
        // Checked between files, so an interrupt takes effect once the current file and its
        // patches are done.
        if (platform::interruptRequested())
            return QStringLiteral("interrupted");
        const QString version = platform::fileVersion(file.absolutePath);
        PackedDigests digests;
        // The zip member bears only the last part of the path: "plugins/tls/a.dll" is stored as
        // "a.dll".
        problem = pack(file.absolutePath, file.relativePath,
                       file.relativePath.section(QLatin1Char('/'), -1), options.packagesSubdir,
                       file.size, progress, digests);
        if (!problem.isEmpty())
            return problem;
        filepatches::FilePatches patches;
        // Must follow pack, which fills in the digest and package size that patches are named by
        // and measured against.
        problem = makePatches(file, digests, patches);
        if (!problem.isEmpty())
            return problem;
        // Whether it is installed executable: said here, signed with the
        // rest, never left to the zip's attributes.
        const FileMode mode = QFileInfo(file.absolutePath).permissions() & QFileDevice::ExeOwner
                                  ? FileMode::Program
                                  : FileMode::Plain;
        // Unsigned documents stay as they always were but for "program".
        if (signing)
            index.append({file.relativePath, version, digests.md5}, digests.sha256,
                         digests.packageSize, file.size, mode, patches);
        else
            index.append({file.relativePath, version, digests.md5}, QString(), -1, -1, mode,
                         patches);
        fileBytes += file.size;
    }
    // Packed with an empty package directory, so it lands at the top of the output even when the
    // other packages have a subdirectory. It is not added to the file index; the manifest
    // describes it.
    if (!updaterSource.isEmpty()) {
        PackedDigests digests;
        problem = pack(updaterSource, places::updaterExeName, places::updaterExeName, QString(),
                       updaterSize, progress, digests);
        if (!problem.isEmpty())
            return problem;
        // pack compares the bytes only with a digest it took itself moments earlier. This compares
        // them with the one from chooseUpdater, which is what the manifest announces.
        if (digests.md5 != updater.updateSystemMd5)
            return QStringLiteral("%1 changed while it was published").arg(updaterSource);
        updater.updateSystemSha256 = digests.sha256;
        updater.updateSystemPackageSize = digests.packageSize;
        updater.updateSystemSize = updaterSize;
    }
    progress.finish();

    updater.updateUrl = options.baseUrl;
    updater.release = options.release;
    updater.updateSystemName = releasemodel::updaterName();
    updater.updateIndexFile = namerules::fileIndexName;
    updater.rollout = options.rollout;
    updater.channel = options.channel;
    if (signing) {
        updater.expires = expires;
        // An updater is never offered for an unbounded signed download.
        if (updater.offersUpdater() && !unsizedUpdaterRefusal(updater).isEmpty())
            return unsizedRefusal();
    } else {
        // chooseUpdater or the packing may have filled these in. An unsigned manifest goes out
        // without them, as the index entries do with their -1 sizes and empty SHA-256.
        updater.updateSystemSha256.clear();
        updater.updateSystemPackageSize = -1;
        updater.updateSystemSize = -1;
    }
    index.version = options.release;
    index.updateUrl = options.filesUrl;
    index.expires = expires;
    index.channel = options.channel;
    const QByteArray manifest = manifestDocument(updater);
    const QByteArray fileIndex = fileIndexDocument(index);
    // Both this and the version check come before the documents are written, so a refusal leaves
    // the published release as it was.
    problem = checkSameRelease(fileIndex);
    if (!problem.isEmpty())
        return problem;
    problem = warnUnchangedVersions();
    if (problem.isEmpty())
        problem = writeDocuments(manifest, fileIndex);
    // The last point at which an interrupt is honoured.
    if (problem.isEmpty() && platform::interruptRequested())
        problem = QStringLiteral("interrupted");
    if (!problem.isEmpty())
        return problem;
    // From here on an interrupt waits: half the moves would be a release
    // whose documents name packages not in place, or the old one.
    problem = tree.moveIntoPlace(moveOrder);
    if (!problem.isEmpty())
        return problem;
    // Has to wait for the move: done earlier, a failed move would leave the old signed documents
    // without their signatures.
    removeStaleSignatures();
    summarise();
    return QString();
}

// Runs after all packing because it appends to moveOrder, and the documents must come last there.
// A signed run adds four entries: manifest signature, manifest, index signature, index.
QString Run::writeDocuments(const QByteArray &manifest, const QByteArray &fileIndex)
{
    const QList<QPair<QString, QByteArray>> documents = {{namerules::manifestName, manifest},
                                                         {namerules::fileIndexName, fileIndex}};
    for (const auto &document : documents) {
        if (!writeBytes(tree.buildPath(document.first), document.second))
            return QStringLiteral("cannot write the server documents");
        if (signing) {
            // Over the bytes just written, which are the bytes served.
            const QByteArray signature =
                releasesignature::signatureFile(document.second, secretKey);
            // An empty signature means that signing failed and ends the run before anything is
            // moved.
            if (signature.isEmpty() ||
                !writeBytes(tree.buildPath(signaturePath(document.first)), signature))
                return QStringLiteral("cannot sign %1").arg(document.first);
            // Queued ahead of its document, so the new document does not arrive before the
            // signature that belongs to it.
            moveOrder << signaturePath(document.first);
        }
        // The file index names every package, the manifest the updater
        // package: each goes live only once what it names is in place.
        moveOrder << document.first;
    }
    return QString();
}

void Run::removeStaleSignatures()
{
    // Left to do only when an unsigned run replaces a signed release, which checkPublishedRelease
    // lets through with --force alone. A signed run has just moved its own signatures to these
    // paths.
    if (signing || !publishedSigned)
        return;
    for (const QString &document : {namerules::manifestName, namerules::fileIndexName}) {
        const QString path = signaturePath(tree.outputDir() + QLatin1Char('/') + document);
        // The release is already live at this point, so a failure is reported as a warning instead
        // of failing the run.
        if (QFileInfo::exists(path) && !QFile::remove(path))
            warn(QStringLiteral("cannot remove %1").arg(path));
    }
}

// An installed file with a version resource is judged by its version alone,
// so new contents under a version that did not rise never reach a wallet
// that has the earlier release.
QString Run::warnUnchangedVersions()
{
    if (!hasPublishedIndex)
        return QString();
    // This local holds the entries of the published index and hides the member of the same name,
    // which belongs to patch making.
    const QHash<QString, UpdateFileEntry> earlier = publishedEntries(publishedIndex);
    for (const UpdateFileEntry &entry : qAsConst(index.fileList)) {
        // Four cases need no warning: a new file, unchanged contents, a published entry without a
        // version, and a version that rose. With "1.4" published, changed contents under "1.5"
        // pass while "1.4" again or "1.3" is reported.
        const auto previous = earlier.constFind(entry.fileName);
        if (previous == earlier.cend() || previous->hash == entry.hash ||
            previous->version.isEmpty() ||
            versioncompare::compare(previous->version, entry.version) < 0)
            continue;
        // Without --strict every affected file gets its own warning; with it the first one ends
        // the run.
        const QString refusal =
            warn(QStringLiteral("%1 changed but its FileVersion %2 is not above the published "
                                "%3; wallets that have the earlier file keep it")
                     .arg(entry.fileName,
                          entry.version.isEmpty() ? QStringLiteral("(none)") : entry.version,
                          previous->version),
                 true);
        if (!refusal.isEmpty())
            return refusal;
    }
    return QString();
}

QJsonObject Run::summaryObject() const
{
    // The file count and file_bytes cover the indexed files alone, while package_bytes also
    // includes the updater's package if one was packed. Patches are in none of these and have
    // their own object below.
    QJsonObject summary{{"published", true},
                        {"release", options.release},
                        {"output_dir", tree.outputDir()},
                        {"base_url", options.baseUrl},
                        {"files_url", options.filesUrl},
                        {"files", index.fileList.size()},
                        {"file_bytes", fileBytes},
                        {"package_bytes", packageBytes}};
    // A default QJsonValue is null. The updater, patches and signing keys are therefore present in
    // every successful summary, with null where the feature was not used.
    QJsonValue updaterValue;
    // package_published is false when the manifest points to a package that was already in the
    // output directory; source is null in that case.
    if (!updaterSource.isEmpty() || updater.offersUpdater())
        updaterValue = QJsonObject{{"version", updater.updateVersion},
                                   {"md5", updater.updateSystemMd5},
                                   {"source", updaterSource.isEmpty() ? QJsonValue()
                                                                      : QJsonValue(updaterSource)},
                                   {"package_published", !updaterSource.isEmpty()}};
    summary.insert("updater", updaterValue);
    QJsonValue patchesValue;
    // Depends on the option and not on the count, so null means that no previous releases were
    // given and a count of 0 that none yielded a patch worth keeping.
    if (!options.previousDirs.isEmpty())
        patchesValue = QJsonObject{{"count", patchCount},
                                   {"bytes", patchBytes},
                                   {"package_bytes", patchedPackageBytes},
                                   {"left_out", patchesLeftOut},
                                   {"seconds", double(patchMilliseconds) / 1000.0}};
    summary.insert("patches", patchesValue);
    QJsonValue signingValue;
    if (signing)
        signingValue = QJsonObject{
            {"key_file", options.signingKeyPath},
            {"public_key",
             QString::fromLatin1(releasesignature::publicKeyOf(secretKey).toBase64())},
            {"expires", expires.isEmpty() ? QJsonValue() : QJsonValue(expires)}};
    summary.insert("signing", signingValue);
    summary.insert("not_listed", QJsonArray::fromStringList(release.skipped));
    return summary;
}

QByteArray Run::jsonSummary(const QString &problem) const
{
    // A failed run reports just the flag and the problem, since the other fields may be half
    // filled. Warnings are added either way, including those given before the failure.
    QJsonObject summary = problem.isEmpty()
                              ? summaryObject()
                              : QJsonObject{{"published", false}, {"error", problem}};
    summary.insert("warnings", QJsonArray::fromStringList(warnings));
    return QJsonDocument(summary).toJson(QJsonDocument::Compact);
}

// The readable counterpart of summaryObject. It prints nothing with --json, where standard output
// belongs to the JSON text.
void Run::summarise() const
{
    if (options.json)
        return;
    out << QStringLiteral("Published release %1 to %2: %3 file(s), %4, in packages of %5.")
               .arg(options.release, tree.outputDir())
               .arg(index.fileList.size())
               .arg(byteCount(fileBytes), byteCount(packageBytes))
        << Qt::endl;
    // Tells apart an updater packed in this run, one that was already published, and none at all.
    if (!updaterSource.isEmpty())
        out << QStringLiteral("Updater %1 (md5 %2) from %3.")
                   .arg(updater.updateVersion, updater.updateSystemMd5, updaterSource)
            << Qt::endl;
    else if (updater.offersUpdater())
        out << QStringLiteral("Updater %1 (md5 %2), package already published.")
                   .arg(updater.updateVersion, updater.updateSystemMd5)
            << Qt::endl;
    else
        out << QStringLiteral("No updater: the manifest offers none.") << Qt::endl;
    // Printed whenever previous releases were given, even if no patch was kept. The size after "in
    // place of" counts a package once for each of its patches.
    if (!options.previousDirs.isEmpty())
        out << QStringLiteral("Patches from earlier releases: %1 (%2 delta), %3 in place of "
                              "packages of %4 (%5 saved)%6; made in %7 s.")
                   .arg(patchCount)
                   .arg(deltaCount)
                   .arg(byteCount(patchBytes), byteCount(patchedPackageBytes),
                        byteCount(patchedPackageBytes - patchBytes),
                        patchesLeftOut == 0
                            ? QString()
                            : QStringLiteral("; %1 left out, not smaller than their package")
                                  .arg(patchesLeftOut))
                   .arg(double(patchMilliseconds) / 1000.0, 0, 'f', 3)
            << Qt::endl;
    // The channel and the rollout are mentioned only where they depart from the stable channel and
    // from 100 percent.
    if (options.channel != releasemodel::stableChannel())
        out << QStringLiteral("Channel %1.").arg(options.channel) << Qt::endl;
    if (options.rollout < 100)
        out << QStringLiteral("Offered to %1 % of wallets.").arg(options.rollout) << Qt::endl;
    if (signing)
        out << QStringLiteral("Signed with %1 (public key %2)%3.")
                   .arg(options.signingKeyPath,
                        QString::fromLatin1(releasesignature::publicKeyOf(secretKey).toBase64()),
                        expires.isEmpty() ? QStringLiteral(", no expiry")
                                          : QStringLiteral(", expires %1").arg(expires))
            << Qt::endl;
    // Whatever was skipped and is not the updater itself is described as the install tool.
    for (const QString &skipped : release.skipped)
        out << QStringLiteral("Not listed: %1 (%2).")
                   .arg(skipped,
                        skipped == places::updaterExeName
                            ? QStringLiteral("the updater travels through the manifest")
                            : QStringLiteral("the updater writes the install tool out itself"))
            << Qt::endl;
}

} // namespace

// Returns 0 when the release was published and 1 otherwise.
int publish(const PublishOptions &options, QTextStream &out, QTextStream &err)
{
    QString problem;
    QByteArray json;
    {
        // Gone before the program ends, with its temporary tree.
        Run run(options, out, err);
        problem = run.run();
        // Built while the run still exists, since it reads its fields, and printed only after its
        // temporary tree has gone.
        if (options.json)
            json = run.jsonSummary(problem);
    }
    // Printed for failures too, so a reader of standard output gets a JSON text in both cases. The
    // problem also goes to standard error below.
    if (options.json)
        out << QString::fromUtf8(json) << Qt::endl;
    if (problem.isEmpty())
        return 0;
    // Pushes out pending output first, so that the error comes last when both streams share a
    // terminal.
    out.flush();
    err << QStringLiteral("zev-publish: ") << problem << Qt::endl;
    return 1;
}
