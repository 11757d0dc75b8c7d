#pragma once

#include "detachedstart.h"
#include "downloadplan.h"
#include "filepatches.h"
#include "ipcowner.h"
#include "outcome.h"
#include "releasesignature.h"
#include "serverdocuments.h"
#include "updatefileentry.h"

#include <QFileDevice>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVector>

#include <memory>
#include <vector>

class QFile;
class QIODevice;
class QNetworkReply;
class QTimer;

// What became of a request to start the install tool.
enum class ToolStartResult { NothingStaged, NotStarted, Started };

// The updater's one object: the whole state of a run, the operations on it,
// and the signal that ends the run.
class TovrinUpdater : public QObject
{
    Q_OBJECT

public:
    TovrinUpdater();
    ~TovrinUpdater() override;

    // Entry (main)
    void setWalletConfigPath(QString path);

    // Tray notices
    void notifyUpdateReady();
    void notifyUpdateDone();
    // The update was not installed (the tool reported failure, or nothing).
    void notifyUpdateFailed();
    void showTrayMessage(QObject *owner, const QString &title, const QString &message);
    // A notice asked for while only a core application runs waits for the
    // widgets application, which the entry makes after the run's loop.
    bool noticeDeferred() const;
    void showDeferredNotice();

    // HTTP transfer
    void fileRequest(const QUrl &url);

    // Server documents
    void readServerDocument();

    // Local file identity
    static QString fileVersion(const QString &path);
    static QString deviceMd5(QIODevice *device);
    static QString fileMd5(const QString &path);
    // Of the file that the transfer in flight brought.
    bool checkMD5();

    // Signed releases: the keys this program was built with; none keeps the
    // sequence as it was.
    void setPublicKeys(const releasesignature::PublicKeys &keys);
    bool signaturesRequired() const;

    // Check sequence
    void requestManifest();
    void requestFileIndex();

    // Download staging, for the transfer in flight
    bool createUpdateFile();
    bool extractUpdateFile();
    // Gives a staged file of the transfer in flight the mode its index
    // states, else `unstated` (what an index published before modes were
    // stated leaves to the package or the installed file).
    void applyStagedMode(const QString &path, QFileDevice::Permissions unstated) const;

    // Staging area and state file
    void initStagingDir();
    void readLocalVersion();
    void writeLocalVersion();
    void setDownloadFlag();
    void setUpdateFlag();
    // The channel the wallet's configuration names ("[update] channel"),
    // stable when it names none; false, with a log line, when what it names
    // is no channel name.
    bool readWalletChannel();
    // Whether the manifest's release is offered to this installation; logs
    // why not.
    bool isOfferedHere() const;

    // Update list: false, with a log line, when the list could not be
    // written whole; then nothing is recorded.
    bool writeUpdateList();
    bool finishStaging();

    // Install hand-off and its result
    QString readInstallResult();
    void writeExeResource(quint16 resourceId, const QString &filePath);
    ToolStartResult startInstallTool(bool withUpdateFlag);
    void startInstall();
    // After an install that did not happen: the tool starts the wallet only
    // after a success, and the wallet was closed for the install.
    void startWalletAgain();

    // Ends the run once: logs `outcome`, keeps it as the exit code and emits
    // sysFinished(). A later call changes nothing.
    void finish(Outcome outcome);
    void logSummary(Outcome outcome) const;
    Outcome outcome() const { return runOutcome; }

signals:
    void sysFinished();

private slots:
    void httpReadyRead();
    void httpFinished();
    void waitUpgrade();

private:
    friend class UpdaterProbe; // test access to the run's state

    // readServerDocument() with its outcome: false when the document was not
    // JSON and the run has been ended.
    bool loadServerDocument();

    // The check sequence, one step per kind of arrival.
    void requestDocument(Request::Kind kind, const QString &name);
    // The request for `url`, with its staged path and size cap.
    Request request(Request::Kind kind, const QUrl &url, int entry = -1, int patch = -1) const;
    // The request for a listed entry: its offered patch `patch`, or with -1
    // its package.
    Request listedRequest(int entry, int patch) const;
    // Where that patch or package is staged; empty when nowhere it may go.
    QString listedStagedPath(int entry, int patch) const;
    // Queues the document, after its signature when keys are built in.
    void queueDocument(Request::Kind kind, const QUrl &url);
    void fetchNext();
    void fetchCurrent(); // or ends the run when the staged file cannot be made
    void releaseTransfer();
    void manifestArrived();
    // Run mode "install" with keys: the manifest is fetched again first, so
    // that a release halted since its download is refused by the tool. What
    // arrives is staged beside the kept one and replaces it once its
    // signature holds; a server out of reach leaves the kept one.
    void installWithRefreshedManifest();
    void manifestNotRefreshed();
    void updaterPackageArrived();
    void fileIndexArrived();
    void listedFileArrived();
    // Counts a failed digest check; false (and the run ended) past the limit.
    bool mayFetchAgain();
    bool updaterPackageNeeded() const;
    // What the wallet and the staging directory hold of each listed file.
    QVector<LocalFacts> localFacts() const;
    // True when the file of `entry` already lies unpacked in the staging
    // with its listed digests, left by an earlier run.
    bool stagedIntact(int entry) const;
    // Fetches the plan's current file, or takes it from the staging and
    // goes on, or finishes staging. `first`: no position line before it.
    void workThroughPlan(bool first);

    // Transfers ahead (fetchahead.cpp): the packages and patches of the next
    // planned files are asked for while the current one travels and is
    // unpacked, their bodies written to their staged paths as they arrive.
    // Each is handed to the sequence when the plan reaches it, with the log
    // lines of a request made then, so the log reads as if one transfer at a
    // time had run.
    struct AheadTransfer
    {
        int step = -1; // in the plan
        Request request;
        QNetworkReply *reply = nullptr;
        QFile *file = nullptr; // null while the body is held, or before it is placed
        QByteArray held;       // a listed package's short body
        QString resumeRecord;
        bool bodyPlaced = false;
        bool placeFailed = false; // its staged file could not be made
        bool finished = false;
        bool overLimit = false;
        qint64 arrived = 0;     // by the time it ran past its limit
        bool errorPage = false; // its body is the server's error page, dropped
        QPointer<QObject> limitWatch;
        QVector<QMetaObject::Connection> connections;
    };
    // Starts transfers for the planned files after the current one, up to
    // transfer::maxInFlight in all.
    void fetchAhead();
    bool startAhead(AheadTransfer &transfer);
    // Makes the transfer ahead for the plan's current step the one in
    // flight; false when there is none.
    bool takeAhead();
    // Aborts the transfers ahead and removes what they wrote.
    void dropAhead();
    void discardAhead(AheadTransfer &transfer);
    // The log lines of createUpdateFile() for the transfer in flight.
    void logStagedPlace() const;
    // After the plan's current file is staged: false, and staging finished,
    // when it was the file index's last entry.
    bool plannedFileDone();
    // Patches (patchroad.cpp): applied to the installed file and checked as
    // the package's file would be; any failure of one costs one log line and
    // the entry's package instead.
    void patchArrived();
    void patchNotFetched();
    void fallBackToPackage(const QString &why);
    // Decides, when a reply's headers are in, where its body goes: held in
    // memory, appended to a resumed package, over it from the start, or
    // nowhere. False, and the run ended, when its staged file cannot be made.
    bool placeBody();
    void stagingFailed();
    // Opens what an earlier run left of this package to append the rest.
    bool resumePartialPackage(const QString &stagedPath);

    // Signed releases (signedrelease.cpp). The document URL, or with keys its
    // signature's URL, which is fetched first.
    QUrl signatureOf(const QUrl &document) const;
    // Keeps the arrived signature and fetches its document.
    void signatureArrived();
    void reportMissingSignature() const;
    bool isSignedDocument(const QByteArray &bytes) const;
    // Logs why (as a signed release's refusal, or a plain document's) and
    // ends the run; nothing is recorded.
    void refuseDocument(const QString &why, bool signedRelease);
    bool isOlderRelease() const;
    bool checkSha256();
    // Aborts the transfer in flight once it runs past what its kind may be
    // (a patch's listed size; with keys a signature, a document, or the
    // signed package size).
    void limitTransfer();
    // The line for a transfer limitTransfer() stopped, as it is handled.
    void reportOverLimit() const;
    // The line naming a failed transfer's URL and why it failed: the status
    // and Qt's error text, or the limit and what had arrived.
    void reportFailedTransfer() const;
    // Logs and drops the reply's body when it is the server's error page.
    bool dropsErrorPage();
    // What a failed transfer left in the staging that is no part of the
    // package: an error page, or a body refused for its length.
    void removeRefusedBody();
    // After an intact MD5: false, or the file contradicts the signed SHA-256,
    // is removed, and the run has ended.
    bool refusedBySignedDigest();

    Request current;        // the transfer in flight, or the last one
    QVector<Request> queue; // what follows it before the next decision
    QString walletDir;
    QString stagingDir;
    QFile *downloadFile = nullptr;
    // The body of a listed package in flight, while it is held in memory
    // (transfer::heldBodyBytes); unpacked from here, never staged as a file.
    QByteArray heldBody;
    bool holdingBody = false;
    // Digests of the file extractUpdateFile() just wrote, for checkMD5() and
    // checkSha256() (the latter only for a signed release).
    QString unpackedMd5;
    QString unpackedSha256;
    QNetworkAccessManager network;
    QNetworkReply *reply = nullptr;
    qint64 resumeFrom = 0; // bytes of a cut package already on disk
    QByteArray resumeValidator;
    QString resumeRecord; // written for the transfer in flight
    bool bodyPlaced = false;
    bool bodyDiscarded = false;
    bool fetchWhole = false; // the server could not continue a cut package
    QUrl baseUrl;
    ServerManifest manifest;
    ServerFileIndex fileIndex;
    QString localVersion;
    DownloadPlan plan;
    int planStep = 0;                                  // the plan's file being fetched
    std::vector<std::unique_ptr<AheadTransfer>> ahead; // by step
    int aheadStep = 0;                                 // the next step fetchAhead() looks at
    int retryCount = 0;
    int fileCount = 0; // entries of the file index; 0 when it is unusable
    QString walletConfigPath;
    QString walletChannel = releasemodel::stableChannel(); // unless the configuration names another
    bool refreshingManifest = false; // before an install: see installWithRefreshedManifest()
    bool manifestRefreshed = false;
    QTimer *waitTimer = nullptr;
    int waitPolls = 0;
    releasesignature::PublicKeys publicKeys;
    QByteArray documentSignature;
    QUrl signedDocument; // the document whose signature arrived last
    // Where the tool's report appears, fixed at start-up; and when the tool
    // was started (seconds since the epoch), so that a report a killed tool
    // left behind is not taken for this run's.
    platform::IpcPlace resultPlace = platform::ipcPlace();
    bool channelTakenLogged = false;
    qint64 installStartedAt = 0;
    // The started tool's end (under pkexec: pkexec's), so that a run whose
    // tool ended without a report, or was never let run, ends at once.
    platform::ProgramWatch toolWatch;
    bool toolElevated = false;
    struct DeferredNotice
    {
        QPointer<QObject> owner;
        QString title;
        QString message;
        bool pending = false;
    };
    DeferredNotice deferredNotice;
    // Set when limitTransfer() stopped the transfer in flight: a body that
    // had all arrived before the abort must still count as failed.
    bool transferOverLimit = false;
    qint64 transferArrived = 0; // by the time it ran past the limit
    Outcome runOutcome = Outcome::NothingToDo;
    bool runEnded = false;
};
