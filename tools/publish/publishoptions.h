#pragma once

#include <QString>
#include <QStringList>

// What one run of the publisher is asked to do, checked as far as it can be
// without looking at the disk.
struct PublishOptions
{
    QString releaseDir;
    QString outputDir;
    QString release;        // canonical decimal text, 1..4294967295
    QString baseUrl;        // the manifest's "update_url", ends with "/"
    QString filesUrl;       // the file index's "update_url", ends with "/"
    QString packagesSubdir; // where filesUrl lies below baseUrl: "" or "a/b"
    QString updaterPath;    // --updater
    QString updaterVersion; // --updater-version, for an updater package already published
    QString updaterMd5;     // --updater-md5, lower case
    bool force = false;
    QString signingKeyPath;   // --signing-key: sign the documents with this secret key
    int expiresDays = 0;      // --expires: days until the signed documents expire; 0: never
    QStringList previousDirs; // --previous: earlier releases to make patches from
    int rollout = 100;        // --rollout / rollout --percent: share of wallets offered it
    QString channel;          // --channel: a channel name; "stable" publishes at the top
    bool strict = false;      // --strict: what would leave updaters without the release refuses
    bool json = false;        // --json: the summary as one JSON object on standard output
};

enum class ParseOutcome { Run, Keygen, Rollout, Done, Error };

// Fills `options` from the arguments (program name first). `message` is the
// help or version text for Done and the complaint for Error. For
// "keygen OUT" the outcome is Keygen and `options.outputDir` is OUT; for
// "rollout --percent P TREE" it is Rollout, with `options.outputDir` the
// channel's folder of TREE and `options.rollout` P.
ParseOutcome parsePublishCommandLine(const QStringList &arguments, PublishOptions &options,
                                     QString &message);

// "1".."4294967295" in any decimal spelling, written back without leading zeros;
// an empty text when `text` is not such a number.
QString canonicalRelease(const QString &text);
