/*
 * Turns a command line into a PublishOptions value plus a ParseOutcome, and holds the long help
 * text. The first argument picks one of three parsers: keygen, rollout, or else a publish. Their
 * helpers share options and message: a helper that refuses writes the reason into message and
 * returns false, and the parse stops there with options partly filled, so options is complete only
 * after a Run, Keygen or Rollout outcome. Order matters in between: the output directory and the
 * base URL must be set before a channel extends them, and the packages folder is then derived from
 * the extended base URL.
 */
#include "publishoptions.h"

#include "namerules.h"
#include "pathrules.h"
#include "release.h"

#include <QCommandLineParser>
#include <QRegularExpression>
#include <QUrl>

namespace {

// Appended to the generated option list by --help. It is decoded as Latin-1 there, so keep it to
// plain ASCII: a UTF-8 character would show up as several wrong ones. The text opens with a line
// break, which sets it off from the options, and has none at its end. Limits and option pairs
// stated here are enforced by checks further down, so change both together.
const char *const epilogue = R"(
What is written, below OUTPUT_DIR (the directory the server serves at --base-url):
  config.json      the server manifest: "update_url" = --base-url,
                   "update_index_file" = "file_index.json",
                   "update_system_name" = "ZEVUpdate.exe", "update_version" and
                   "update_system_md5" from the updater (see below).
  file_index.json  the release: "version" = --release, "update_url" = --files-url,
                   "file_list" with every wallet file in path order: "file_name",
                   "version" (its FileVersion, or empty) and "hash" (its MD5).
  <files>/<path>.<md5>.zip
                   one package per wallet file, below the place of --files-url,
                   holding the file under its base name.
  ZEVUpdate.exe.<md5>.zip
                   the updater package, when an updater is published.
  <files>/<path>.<from md5>.<md5>.zst
                   with --previous: a patch from an earlier version of the
                   file (MD5 <from md5>) to this one, beside its package. It is
                   a zstd frame of the new file made with the earlier file as
                   its reference prefix (what "zstd --patch-from" makes), kept
                   only when it is smaller than half the package. The file's
                   entry in file_index.json lists it under "patches" with
                   "from", "size" (bytes) and "sha256". Updaters whose
                   installed file has that MD5 fetch the patch instead of the
                   package, and the package when the patch fails.

The updater:
  ZEVUpdate.exe and ZEVUpTool.exe at the top of RELEASE_DIR are never listed as
  wallet files: the updater replaces itself through the manifest, and the
  install tool is written out of the updater each time it is needed.
  The published updater is --updater, else RELEASE_DIR/ZEVUpdate.exe. Its
  FileVersion becomes "update_version"; one without a FileVersion (a build for
  a platform without version resources) is published with an empty
  "update_version" and is recognised by its digest alone. With --updater-version and --updater-md5 instead, the
  manifest names an updater package that OUTPUT_DIR must already hold.
  With no updater at all, "update_version" and "update_system_md5" are empty:
  installed updaters that carry a FileVersion never replace themselves and go
  straight on to the file index.

Refused (nothing is written), each with the reason:
  names the updater would misplace or misread: path rules (no "..", no drive,
  no "\" or ":"), names Windows cannot hold, '#', '?', '%' or other characters
  that do not survive the package URL, names that contain "ZEVUpdate.exe" (the
  updater would take the package for its own), names that differ only in
  letter case, "version.ini" at the top (the wallet's state file), a top-level
  "config.json" or "file_index.json" when the packages share the top of the
  tree with the server documents, symbolic links and special files;
  an OUTPUT_DIR that holds a newer release, the same release with other files
  (found before anything is packed), a file index that cannot be read, or
  files but no published release (no config.json or file_index.json), unless
  --force;
  with --strict, a signing key that the published updater does not carry
  among its built-in keys, and a changed file whose FileVersion did not rise
  (warnings without it);
  a --previous DIR that is RELEASE_DIR itself, or whose release (the "version"
  of its file_index.json, or of the version.ini of an installed wallet) is not
  below --release.

Signing (updaters built with -DZEV_UPDATE_PUBLIC_KEYS accept nothing else):
  zev-publish keygen OUT
                   makes an Ed25519 key pair: OUT receives the secret key
                   (mode 0600; an existing file is never overwritten), OUT.pub
                   and standard output the public key as base64 text, which
                   the programs are built with:
                     cmake -DZEV_UPDATE_PUBLIC_KEYS="<public key>" ...
                   Several keys (blank- or semicolon-separated) are all
                   accepted, so a new key can be rolled out while releases
                   are still signed with the old one.
  --signing-key FILE
                   signs what is published with the secret key in FILE:
                   config.json.sig and file_index.json.sig beside the
                   documents, each the base64 Ed25519 signature of the exact
                   bytes served. The signed file index also gives each
                   file's "sha256", "size" and "package_size" (bytes of its
                   zip, so a keyed updater stops a longer transfer), and the
                   signed manifest the updater's "update_system_sha256",
                   "update_system_size" and "update_system_package_size";
                   the release number is the index's "version". Keep FILE
                   offline, off the update server. Needs --expires.
  --expires DAYS   with --signing-key (and needed by it): both documents
                   carry "expires", UTC
                   time DAYS days ahead (ISO 8601). Keyed updaters refuse a
                   document after that, so a stale copy replayed by a mirror
                   cannot hold wallets at an old release unnoticed; re-sign
                   before then (publishing the same release again with the
                   same files is allowed for this).
  Publishing without --signing-key over a signed OUTPUT_DIR is refused unless
  --force, which also removes the signatures left from before.

The result is built in a temporary directory beside OUTPUT_DIR and moved into
place package by package, then config.json, then file_index.json (each after
its signature), so a server
never offers a release whose packages are not all there. Packages of earlier
releases are left in place. Interrupted (Ctrl-C, SIGTERM, SIGHUP) before the
moves, it removes the temporary directory and ends as interrupted, the tree
as it was; once the moves have begun they are finished.

With --json, standard output holds one JSON object: "published" (true or
false), on success "release", "output_dir", "base_url", "files_url", "files",
"file_bytes", "package_bytes", "updater" (null, or "version", "md5",
"source", "package_published"), "patches" (null, or "count", "bytes",
"package_bytes", "left_out", "seconds"), "signing" (null, or "key_file",
"public_key", "expires"), "not_listed"; on a refusal "error"; and
"warnings" in both cases.

Releasing in stages:
  --rollout PERCENT
                   the manifest offers the release to PERCENT % of wallets
                   (0 to 100, default 100): each wallet installation has a
                   place of its own in every release, so a wallet inside 10 %
                   stays inside at 50 %. Wallets outside stay where they are.
  zev-publish rollout --percent P [--signing-key FILE [--expires DAYS]]
                  [--channel NAME] TREE
                   widens, narrows or (with 0) halts the release TREE
                   publishes: only config.json (and its signature) is written
                   again, the packages and patches stay as they are. A signed
                   TREE needs --signing-key; without --expires the manifest
                   keeps its expiry. Halted, the release is refused by keyed
                   install tools even where it is already staged.
  --channel NAME   publishes into the channel NAME (lower-case letters,
                   digits, "-" and "_"): below OUTPUT_DIR/NAME/, served at
                   --base-url + NAME + "/", its documents naming NAME.
                   Wallets whose configuration says "[update] channel=NAME"
                   follow it, all others the stable channel at the top of the
                   tree ("stable" names it). Updaters refuse documents of
                   another channel than their own.

Exit status: 0 published, 1 refused or failed, 2 bad command line.)";

// Checks one URL option by its text and leaves the text unchanged. `option` is only the name shown
// in the message, which is written on refusal alone.
bool hasUrlShape(const QString &text, QString &message, const QString &option)
{
    // StrictMode refuses malformed text instead of repairing it. With the default tolerant mode
    // the parsed URL could differ from the text that is stored and published.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() ||
        !(text.startsWith(QLatin1String("http://")) ||
          text.startsWith(QLatin1String("https://")))) {
        message = QStringLiteral("%1 must be an http:// or https:// URL: %2").arg(option, text);
        return false;
    }
    if (url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty()) {
        message = QStringLiteral("%1 must have no user, query or fragment: %2").arg(option, text);
        return false;
    }
    // The updater appends names to these texts as they stand.
    if (!text.endsWith(QLatin1Char('/'))) {
        message = QStringLiteral("%1 must end with \"/\": %2").arg(option, text);
        return false;
    }
    return true;
}

// The packages are written below OUTPUT_DIR where --files-url lies below --base-url.
bool findPackagesSubdir(PublishOptions &options, QString &message)
{
    if (!options.filesUrl.startsWith(options.baseUrl)) {
        message = QStringLiteral("--files-url must be --base-url or lie below it, so that one "
                                 "tree holds the whole release: %1")
                      .arg(options.filesUrl);
        return false;
    }
    QString rest = options.filesUrl.mid(options.baseUrl.size());
    rest.chop(1);
    // Decoded because the folder on disk carries the plain name: "my%20files" in the URL is "my
    // files" in the tree. Decoding has to come before the split below, so that a slash written as
    // %2F also separates parts and each part is checked by itself.
    rest = QUrl::fromPercentEncoding(rest.toUtf8());
    // Stored before the checks, so the value counts only when this function returns true. Empty
    // means that the packages share the top of the tree with the server documents.
    options.packagesSubdir = rest;
    if (rest.isEmpty())
        return true;
    const QStringList parts = rest.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        // An empty part comes from a doubled slash, as in "a//b", and "." would name the same
        // folder again. Either would make the path on disk differ from the path in the URL.
        if (part.isEmpty() || part == QLatin1String(".") || !pathrules::isSafePathComponent(part) ||
            !namerules::windowsRefusal(part).isEmpty()) {
            message = QStringLiteral("--files-url has a path below --base-url that cannot be a "
                                     "directory: %1")
                          .arg(rest);
            return false;
        }
    }
    // Only the first part can collide, because the server documents lie at the top of the tree. A
    // folder of that name further down is no conflict.
    if (namerules::isServerDocumentName(parts.first())) {
        message =
            QStringLiteral("--files-url would put the packages in place of %1").arg(parts.first());
        return false;
    }
    return true;
}

} // namespace

// Returns the release number without leading zeros, or an empty string when the text is no number
// from 1 to 4294967295. So "007" gives "7", while "0", "+7" and "4294967296" give an empty string.
// With one spelling per number, equal releases are also equal as text.
QString canonicalRelease(const QString &text)
{
    // \A and \z tie the match to the whole text. With "$" in place of \z, a number followed by a
    // line break would pass too.
    static const QRegularExpression digits(QStringLiteral("\\A[0-9]+\\z"));
    if (!digits.match(text).hasMatch())
        return QString();
    QString trimmed = text;
    // Stops at one character, so "000" becomes "0" and not an empty text; the range check below
    // then refuses it.
    while (trimmed.size() > 1 && trimmed.startsWith(QLatin1Char('0')))
        trimmed.remove(0, 1);
    // 4294967295 has ten digits, so anything longer is too large. Up to ten digits fit into 64
    // bits, so the conversion below cannot overflow. The zeros must be gone first, or
    // "00000000001" would be refused for its length.
    if (trimmed.size() > 10)
        return QString();
    const qulonglong value = trimmed.toULongLong();
    if (value < 1 || value > 4294967295ULL)
        return QString();
    return trimmed;
}

namespace {

// Reads "keygen OUT". It has a parser of its own, so publish options such as --release are unknown
// here and end in an error. On Done, message holds the help text; on Error, the reason.
ParseOutcome parseKeygenCommandLine(const QStringList &arguments, PublishOptions &options,
                                    QString &message)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Makes an Ed25519 key pair for signing releases: OUT holds the secret key "
                       "(mode 0600, never overwritten), OUT.pub and standard output the public "
                       "key that the programs are built with (-DZEV_UPDATE_PUBLIC_KEYS)."));
    const QCommandLineOption helpOption = parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("keygen"), QStringLiteral("The command."));
    parser.addPositionalArgument(QStringLiteral("OUT"),
                                 QStringLiteral("Where the secret key is written."));
    // parse() reports a failure through its result, where process() would print and end the
    // program itself. Printing and the exit status thus stay with the caller.
    if (!parser.parse(arguments)) {
        message = parser.errorText();
        return ParseOutcome::Error;
    }
    // Tested before the positional arguments, so that "keygen --help" works without an OUT path.
    if (parser.isSet(helpOption)) {
        message = parser.helpText();
        return ParseOutcome::Done;
    }
    // The program name is not counted among these, but the command word is: "keygen" is at 0 and
    // OUT at 1.
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 2 || positional.at(1).isEmpty()) {
        message = QStringLiteral("keygen expects one OUT path (see keygen --help)");
        return ParseOutcome::Error;
    }
    // For this command outputDir is the path of the secret key file, not a tree.
    options.outputDir = positional.at(1);
    return ParseOutcome::Keygen;
}

// Reads a share from 0 to 100 in base 10, so "50%", "12.5" and "0x10" are refused. `percent` is
// overwritten even on refusal: unreadable text leaves 0 there, which would mean a halted release,
// so a caller must stop when this returns false.
bool readPercent(const QString &text, const QString &option, int &percent, QString &message)
{
    bool ok = false;
    percent = text.toInt(&ok, 10);
    if (!ok || percent < 0 || percent > 100) {
        message = QStringLiteral("%1 must be a whole number from 0 to 100: %2").arg(option, text);
        return false;
    }
    return true;
}

// A channel other than the stable one is a folder of the tree and of the
// base URL.
bool takeChannel(const QString &name, PublishOptions &options, QString &message)
{
    // The name becomes both a folder and a part of the URL, and it is joined to them without any
    // escaping. This check on its shape has to come before that.
    if (!releasemodel::isChannelName(name)) {
        message = QStringLiteral("--channel must be a channel name (lower-case letters, digits, "
                                 "\"-\" and \"_\", at most 32, no leading \"-\" or \"_\"): %1")
                      .arg(name);
        return false;
    }
    options.channel = name;
    // The stable channel lies at the top of the tree, so naming it explicitly leaves outputDir as
    // it is, just like leaving out --channel.
    if (name == releasemodel::stableChannel())
        return true;
    // A name can have the allowed shape and still be unusable as a folder: "con", for one, is a
    // reserved device name on Windows.
    if (namerules::isServerDocumentName(name) || !namerules::windowsRefusal(name).isEmpty()) {
        message = QStringLiteral("--channel %1 cannot be a folder of the tree").arg(name);
        return false;
    }
    // Needs outputDir to be set already, and must run once per command line: "/srv/up" with
    // channel "beta" becomes "/srv/up/beta", and a second call would add the folder again. The
    // base URL is left to the publish parser, since rollout takes none.
    options.outputDir += QLatin1Char('/') + name;
    return true;
}

// Shared by publish and rollout. It enforces one direction only, that --expires needs
// --signing-key. The other direction is up to the caller: publish demands an expiry with a key,
// while rollout may leave it out to keep the one in the manifest.
bool readSigningOptions(const QCommandLineParser &parser, const QCommandLineOption &keyOption,
                        const QCommandLineOption &expiresOption, PublishOptions &options,
                        QString &message)
{
    // value() gives an empty string for an option that was not set, so an empty path stands for
    // "do not sign". A key option given with an empty value is therefore refused here, or it would
    // silently turn into an unsigned publish.
    options.signingKeyPath = parser.value(keyOption);
    if (parser.isSet(keyOption) && options.signingKeyPath.isEmpty()) {
        message = QStringLiteral("--signing-key needs a file");
        return false;
    }
    // Leaves expiresDays as it came in, so that no expiry given can be told from a new one.
    if (!parser.isSet(expiresOption))
        return true;
    bool ok = false;
    // As in readPercent, the field is written before the range is checked and means nothing after
    // a refusal.
    options.expiresDays = parser.value(expiresOption).toInt(&ok, 10);
    if (!ok || options.expiresDays < 1 || options.expiresDays > 3650) {
        message = QStringLiteral("--expires must be a whole number of days from 1 to 3650: %1")
                      .arg(parser.value(expiresOption));
        return false;
    }
    // An expiry is only worth what the signature over it is.
    if (options.signingKeyPath.isEmpty()) {
        message = QStringLiteral("--expires needs --signing-key");
        return false;
    }
    return true;
}

// Reads "rollout --percent P TREE" and its options. The percentage is required here, unlike
// --rollout in a publish: a change of share without a number has no sensible default.
ParseOutcome parseRolloutCommandLine(const QStringList &arguments, PublishOptions &options,
                                     QString &message)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Offers the release TREE publishes to another share of wallets, 0 (halted) to 100: "
        "config.json is written and signed again, nothing else changes."));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption percentOption(
        QStringLiteral("percent"), QStringLiteral("The share of wallets, 0 to 100; 0 halts."),
        QStringLiteral("P"));
    const QCommandLineOption channelOption(QStringLiteral("channel"),
                                           QStringLiteral("The channel of TREE to change."),
                                           QStringLiteral("NAME"));
    const QCommandLineOption signingKeyOption(
        QStringLiteral("signing-key"),
        QStringLiteral("The secret key to sign the manifest with; needed for a signed TREE."),
        QStringLiteral("FILE"));
    const QCommandLineOption expiresOption(
        QStringLiteral("expires"),
        QStringLiteral("A new expiry, DAYS from now; else the manifest keeps its own."),
        QStringLiteral("DAYS"));
    // Options must be registered before parse() runs; one that is left out of this list is
    // reported as unknown.
    parser.addOptions({percentOption, channelOption, signingKeyOption, expiresOption});
    parser.addPositionalArgument(QStringLiteral("rollout"), QStringLiteral("The command."));
    parser.addPositionalArgument(QStringLiteral("TREE"),
                                 QStringLiteral("The published tree, as the server serves it."));
    if (!parser.parse(arguments)) {
        message = parser.errorText();
        return ParseOutcome::Error;
    }
    if (parser.isSet(helpOption)) {
        message = parser.helpText();
        return ParseOutcome::Done;
    }
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 2 || positional.at(1).isEmpty()) {
        message = QStringLiteral("rollout expects one TREE (see rollout --help)");
        return ParseOutcome::Error;
    }
    // Set before takeChannel, which appends the channel folder to it: TREE "/srv/up" with
    // --channel beta means "/srv/up/beta".
    options.outputDir = positional.at(1);
    if (!parser.isSet(percentOption)) {
        message = QStringLiteral("rollout needs --percent P");
        return ParseOutcome::Error;
    }
    // The chain stops at the first refusal, so message keeps that reason and is not overwritten by
    // a later check. Without --channel, options.channel keeps the value the caller passed in.
    if (!readPercent(parser.value(percentOption), QStringLiteral("--percent"), options.rollout,
                     message) ||
        (parser.isSet(channelOption) &&
         !takeChannel(parser.value(channelOption), options, message)) ||
        !readSigningOptions(parser, signingKeyOption, expiresOption, options, message))
        return ParseOutcome::Error;
    return ParseOutcome::Rollout;
}

} // namespace

// Entry point. `arguments` starts with the program name, as QCommandLineParser expects. Run,
// Keygen and Rollout tell the caller which command to carry out with options; Done and Error mean
// there is only message to show.
ParseOutcome parsePublishCommandLine(const QStringList &arguments, PublishOptions &options,
                                     QString &message)
{
    // A command word counts only as the very first argument, and value(1) gives an empty string
    // when there is none. A release directory that is itself called "keygen" or "rollout" can be
    // given as "./keygen" when it comes first.
    if (arguments.value(1) == QLatin1String("keygen"))
        return parseKeygenCommandLine(arguments, options, message);
    if (arguments.value(1) == QLatin1String("rollout"))
        return parseRolloutCommandLine(arguments, options, message);

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Builds the tree an update server serves for one wallet release: the "
                       "server manifest, the file index and one zip package per file."));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    const QCommandLineOption releaseOption(
        QStringLiteral("release"),
        QStringLiteral("Release number, 1 to 4294967295; must be above the release OUTPUT_DIR "
                       "holds. Written without leading zeros."),
        QStringLiteral("N"));
    const QCommandLineOption baseUrlOption(
        QStringLiteral("base-url"),
        QStringLiteral("The update base URL: where the server serves OUTPUT_DIR and where "
                       "updaters fetch config.json. Written as the manifest's update_url; ends "
                       "with \"/\"."),
        QStringLiteral("URL"));
    const QCommandLineOption filesUrlOption(
        QStringLiteral("files-url"),
        QStringLiteral("Where the packages of the wallet files lie: the file index's update_url, "
                       "--base-url or a URL below it; ends with \"/\". Default: --base-url."),
        QStringLiteral("URL"));
    const QCommandLineOption updaterOption(
        QStringLiteral("updater"),
        QStringLiteral("The updater executable to publish as ZEVUpdate.exe. Default: "
                       "RELEASE_DIR/ZEVUpdate.exe when present."),
        QStringLiteral("PATH"));
    const QCommandLineOption updaterVersionOption(
        QStringLiteral("updater-version"),
        QStringLiteral("Without an updater to publish: the FileVersion of the updater whose "
                       "package OUTPUT_DIR already holds. Needs --updater-md5."),
        QStringLiteral("VERSION"));
    const QCommandLineOption updaterMd5Option(
        QStringLiteral("updater-md5"),
        QStringLiteral("Without an updater to publish: the MD5 of that updater executable (not "
                       "of its zip). Needs --updater-version."),
        QStringLiteral("DIGEST"));
    // Without a value name the option is a plain switch, as are --strict and --json below. The
    // options that do have one take the next argument as their value.
    const QCommandLineOption forceOption(
        QStringLiteral("force"),
        QStringLiteral("Publish even over a newer release, over the same release with other "
                       "files, over a file index that cannot be read, or naming an updater "
                       "package OUTPUT_DIR does not hold."));
    const QCommandLineOption signingKeyOption(
        QStringLiteral("signing-key"),
        QStringLiteral("Sign config.json and file_index.json with the secret key in FILE (made "
                       "by \"zev-publish keygen\"): detached .sig files beside them."),
        QStringLiteral("FILE"));
    const QCommandLineOption expiresOption(
        QStringLiteral("expires"),
        QStringLiteral("With --signing-key: the signed documents expire DAYS days from now "
                       "(1 to 3650); keyed updaters refuse them after that."),
        QStringLiteral("DAYS"));
    const QCommandLineOption previousOption(
        QStringLiteral("previous"),
        QStringLiteral("An earlier release: its files as installed, or a tree published for "
                       "it (with its file_index.json). For each file that changed since, a "
                       "patch from the earlier file is published beside the package. May be "
                       "given several times."),
        QStringLiteral("DIR"));
    const QCommandLineOption rolloutOption(
        QStringLiteral("rollout"),
        QStringLiteral("Offer the release to PERCENT % of wallets (0 to 100; default 100)."),
        QStringLiteral("PERCENT"));
    const QCommandLineOption channelOption(
        QStringLiteral("channel"),
        QStringLiteral("Publish into the channel NAME: OUTPUT_DIR/NAME, served at --base-url + "
                       "NAME/. Default: the stable channel, at the top."),
        QStringLiteral("NAME"));
    const QCommandLineOption strictOption(
        QStringLiteral("strict"),
        QStringLiteral("Refuse instead of warning where updaters would miss the release: the "
                       "signing key is not built into the published updater, or a changed "
                       "file's FileVersion did not rise."));
    const QCommandLineOption jsonOption(
        QStringLiteral("json"),
        QStringLiteral("Print the summary (or the refusal) as one JSON object on standard "
                       "output; progress goes to standard error."));
    parser.addOptions({releaseOption, baseUrlOption, filesUrlOption, updaterOption,
                       updaterVersionOption, updaterMd5Option, forceOption, signingKeyOption,
                       expiresOption, previousOption, strictOption, jsonOption, rolloutOption,
                       channelOption});
    parser.addPositionalArgument(QStringLiteral("RELEASE_DIR"),
                                 QStringLiteral("The wallet's files as they are installed."));
    parser.addPositionalArgument(QStringLiteral("OUTPUT_DIR"),
                                 QStringLiteral("The directory the update server serves at "
                                                "--base-url; created when missing."));

    // Catches unknown options and missing values. It comes before the help test, so a line with
    // both --help and an unknown option ends as an error.
    if (!parser.parse(arguments)) {
        message = parser.errorText();
        return ParseOutcome::Error;
    }
    // Help and version are answered before anything is required, so neither needs directories, a
    // release or a URL.
    if (parser.isSet(helpOption)) {
        message = parser.helpText() + QLatin1String(epilogue) + QLatin1Char('\n');
        return ParseOutcome::Done;
    }
    if (parser.isSet(versionOption)) {
        // ZEV_PUBLISH_VERSION must be defined by the build as a quoted string, because
        // QStringLiteral accepts only a literal.
        message = QStringLiteral("zev-publish %1\n").arg(QStringLiteral(ZEV_PUBLISH_VERSION));
        return ParseOutcome::Done;
    }

    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 2) {
        message = QStringLiteral("expected RELEASE_DIR and OUTPUT_DIR (see --help)");
        return ParseOutcome::Error;
    }
    // Both paths are taken as written; whether the directories exist is not looked at here.
    options.releaseDir = positional.at(0);
    options.outputDir = positional.at(1);

    if (!parser.isSet(releaseOption)) {
        message = QStringLiteral("--release is required");
        return ParseOutcome::Error;
    }
    // The canonical text is stored, so "--release 0042" is published as "42". The message below
    // quotes what was typed, since options.release is empty by then.
    options.release = canonicalRelease(parser.value(releaseOption));
    if (options.release.isEmpty()) {
        message = QStringLiteral("--release must be a whole number from 1 to 4294967295: %1")
                      .arg(parser.value(releaseOption));
        return ParseOutcome::Error;
    }

    if (!parser.isSet(baseUrlOption)) {
        message = QStringLiteral("--base-url is required");
        return ParseOutcome::Error;
    }
    options.baseUrl = parser.value(baseUrlOption);
    if (!hasUrlShape(options.baseUrl, message, QStringLiteral("--base-url")))
        return ParseOutcome::Error;
    // Without --rollout the share keeps the value options came with.
    if (parser.isSet(rolloutOption) &&
        !readPercent(parser.value(rolloutOption), QStringLiteral("--rollout"), options.rollout,
                     message))
        return ParseOutcome::Error;
    // Set explicitly, so that a publish without --channel and one with --channel naming the stable
    // channel give the same options.
    options.channel = releasemodel::stableChannel();
    if (parser.isSet(channelOption)) {
        if (!takeChannel(parser.value(channelOption), options, message))
            return ParseOutcome::Error;
        // The URL counterpart of the folder that takeChannel added to outputDir. Both must grow by
        // the same name, or the documents would point somewhere other than where the tree is
        // written.
        if (options.channel != releasemodel::stableChannel())
            options.baseUrl += options.channel + QLatin1Char('/');
    }
    options.filesUrl =
        parser.isSet(filesUrlOption) ? parser.value(filesUrlOption) : options.baseUrl;
    // findPackagesSubdir comes last because it relies on both URLs ending with "/", which
    // hasUrlShape has established by then.
    if (!hasUrlShape(options.baseUrl, message, QStringLiteral("--base-url")) ||
        !hasUrlShape(options.filesUrl, message, QStringLiteral("--files-url")) ||
        !findPackagesSubdir(options, message))
        return ParseOutcome::Error;

    options.updaterPath = parser.value(updaterOption);
    options.updaterVersion = parser.value(updaterVersionOption);
    // Lowered first, so a digest typed in capitals is accepted and stored in the one spelling that
    // the pattern below allows.
    options.updaterMd5 = parser.value(updaterMd5Option).toLower();
    // True when either option is given. The block below then requires both, since the one left out
    // is an empty string and fails its test.
    const bool named = parser.isSet(updaterVersionOption) || parser.isSet(updaterMd5Option);
    if (parser.isSet(updaterOption) && named) {
        message =
            QStringLiteral("--updater and --updater-version/--updater-md5 exclude each other");
        return ParseOutcome::Error;
    }
    if (named) {
        static const QRegularExpression md5(QStringLiteral("\\A[0-9a-f]{32}\\z"));
        // One test covers a missing partner and a malformed digest. The version itself may be any
        // text that is not empty; only the digest has a fixed form.
        if (options.updaterVersion.isEmpty() || !md5.match(options.updaterMd5).hasMatch()) {
            message = QStringLiteral("--updater-version and --updater-md5 go together; the "
                                     "digest is 32 hexadecimal digits");
            return ParseOutcome::Error;
        }
    }
    // An empty path would look the same as no --updater at all and fall back to the updater in
    // RELEASE_DIR, so it is refused.
    if (parser.isSet(updaterOption) && options.updaterPath.isEmpty()) {
        message = QStringLiteral("--updater needs a path");
        return ParseOutcome::Error;
    }
    options.force = parser.isSet(forceOption);
    options.strict = parser.isSet(strictOption);
    options.json = parser.isSet(jsonOption);
    // Holds the directories in the order given; the list is empty without --previous.
    options.previousDirs = parser.values(previousOption);
    // QString compares a null and an empty string as equal, so this also finds an empty value such
    // as "--previous=".
    if (options.previousDirs.contains(QString())) {
        message = QStringLiteral("--previous needs a directory");
        return ParseOutcome::Error;
    }

    if (!readSigningOptions(parser, signingKeyOption, expiresOption, options, message))
        return ParseOutcome::Error;
    // Together with the check in readSigningOptions this makes key and expiry a pair: past this
    // point a publish has both or neither.
    if (!parser.isSet(expiresOption) && !options.signingKeyPath.isEmpty()) {
        // A signed release that never expires could be replayed for ever.
        message = QStringLiteral("--signing-key needs --expires DAYS");
        return ParseOutcome::Error;
    }
    return ParseOutcome::Run;
}
