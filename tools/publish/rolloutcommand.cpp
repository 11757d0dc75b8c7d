/*
 * Rewrites a published manifest in place with a new rollout share. The manifest is read, checked
 * against the requested channel and the tree's signing state, altered, serialized, signed if the
 * tree is signed, and written. Those checks come before the first write, so a tree they refuse
 * stays as it was. Inside, success is an empty text and anything else is the complaint, which
 * becomes the exit status at the end.
 */
#include "rolloutcommand.h"

#include "namerules.h"
#include "publishoptions.h"
#include "release.h"
#include "releasesignature.h"
#include "signingkey.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>

namespace {

// QSaveFile collects the bytes in a temporary file and commit() renames it over the target. When
// an earlier step fails, commit() is not reached and the old file stays whole.
bool writeWhole(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

QString change(const PublishOptions &options, QTextStream &out)
{
    const QString manifestPath = options.outputDir + QLatin1Char('/') + namerules::manifestName;
    const QString signaturePath = manifestPath + releasesignature::signatureSuffix;
    QFile file(manifestPath);
    if (!file.open(QIODevice::ReadOnly) || file.size() > maxDocumentBytes)
        return QStringLiteral("cannot read %1").arg(manifestPath);
    ServerManifest manifest;
    if (!readManifest(file.readAll(), manifest) || !manifestRefusal(manifest).isEmpty())
        return QStringLiteral("%1 is no manifest this publisher can change").arg(manifestPath);
    // No --channel means the stable one. The manifest must name the same channel, so a folder
    // holding another channel's release is not changed by mistake.
    const QString channel =
        options.channel.isEmpty() ? releasemodel::stableChannel() : options.channel;
    if (releasemodel::channelOf(manifest.channel) != channel)
        return QStringLiteral("%1 publishes channel %2, not %3")
            .arg(manifestPath, releasemodel::channelOf(manifest.channel), channel);

    // The signature file beside the manifest is what marks a tree as signed. Past the two checks
    // below, a key is given exactly when the tree is signed.
    const bool signedTree = QFileInfo::exists(signaturePath);
    if (signedTree && options.signingKeyPath.isEmpty())
        return QStringLiteral("%1 is signed: give --signing-key, or updaters that check "
                              "signatures would refuse it")
            .arg(manifestPath);
    if (!signedTree && !options.signingKeyPath.isEmpty())
        return QStringLiteral("%1 is not signed: a signed manifest beside an unsigned file "
                              "index serves no updater; publish the release signed")
            .arg(manifestPath);
    QByteArray secretKey;
    if (!options.signingKeyPath.isEmpty()) {
        const QString problem = signingkey::readSecretKey(options.signingKeyPath, secretKey);
        if (!problem.isEmpty())
            return problem;
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // With 0 days the manifest keeps the expiry it has, and the check below judges that one
        // against the current time.
        if (options.expiresDays > 0)
            manifest.expires = now.addDays(options.expiresDays).toString(Qt::ISODate);
        const QString expiry = expiryRefusal(manifest.expires, now);
        if (!expiry.isEmpty())
            return QStringLiteral("the manifest's expiry does not let it be signed again (%1): "
                                  "give --expires DAYS")
                .arg(expiry);
    }
    // Read before the next line replaces it, for the "was" part of the summary.
    const int before = releasemodel::rolloutShare(manifest);
    manifest.rollout = options.rollout;
    // Serialized once: the signature has to cover exactly the bytes that are written.
    const QByteArray bytes = manifestDocument(manifest);
    // The signature first, as the publisher writes it: the document goes
    // live with its own signature already there.
    if (!secretKey.isEmpty()) {
        const QByteArray signature = releasesignature::signatureFile(bytes, secretKey);
        if (signature.isEmpty() || !writeWhole(signaturePath, signature))
            return QStringLiteral("cannot sign %1").arg(manifestPath);
    }
    if (!writeWhole(manifestPath, bytes))
        return QStringLiteral("cannot write %1").arg(manifestPath);
    // Going from 25 to 0 prints "offered to 0 % of wallets (was 25 %), halted."
    out << QStringLiteral("Release %1 of channel %2: offered to %3 % of wallets (was %4 %)%5.")
               .arg(manifest.release.isEmpty() ? QStringLiteral("(unnumbered)") : manifest.release,
                    channel)
               .arg(options.rollout)
               .arg(before)
               .arg(options.rollout == 0 ? QStringLiteral(", halted") : QString())
        << Qt::endl;
    return QString();
}

} // namespace

int changeRollout(const PublishOptions &options, QTextStream &out, QTextStream &err)
{
    const QString problem = change(options, out);
    if (problem.isEmpty())
        return 0;
    out.flush();
    err << QStringLiteral("zev-publish: ") << problem << Qt::endl;
    return 1;
}
