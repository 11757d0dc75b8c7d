/*
 * Gives tests direct access to the internal state of a TovrinUpdater they own. Most accessors
 * return references, so a test can plant state as well as read it, and changes take effect in the
 * updater at once. The class must be a friend of TovrinUpdater, whose slot httpFinished is
 * private.
 */
#pragma once

#include "tovrinupdater.h"

#include <QNetworkReply>

// Reaches into a TovrinUpdater's run state from the tests.
class UpdaterProbe
{
public:
    explicit UpdaterProbe(TovrinUpdater &updater) : u(updater) {}

    Request &current() { return u.current; }
    QVector<Request> &queue() { return u.queue; }
    QString &walletDir() { return u.walletDir; }
    QString &stagingDir() { return u.stagingDir; }
    QFile *&downloadFile() { return u.downloadFile; }
    QByteArray &heldBody() { return u.heldBody; }
    bool &holdingBody() { return u.holdingBody; }
    QUrl &baseUrl() { return u.baseUrl; }
    ServerManifest &manifest() { return u.manifest; }
    ServerFileIndex &fileIndex() { return u.fileIndex; }
    QString &localVersion() { return u.localVersion; }
    DownloadPlan &plan() { return u.plan; }
    int &planStep() { return u.planStep; }
    // Computed by the updater on each call and returned by value, unlike the field accessors
    // around it.
    QVector<LocalFacts> localFacts() const { return u.localFacts(); }
    Request listedRequest(int entry, int patch) const { return u.listedRequest(entry, patch); }
    int &retryCount() { return u.retryCount; }
    int &fileCount() { return u.fileCount; }
    QString &walletConfigPath() { return u.walletConfigPath; }
    QTimer *&waitTimer() { return u.waitTimer; }
    int &waitPolls() { return u.waitPolls; }
    platform::IpcPlace &resultPlace() { return u.resultPlace; }
    QNetworkReply *&reply() { return u.reply; }

    // Keeps the check sequence from acting on the end of the transfer in flight.
    bool detachSequence()
    {
        // Needs a current reply. Other connections of the reply stay, and false means there was
        // nothing to disconnect.
        return QObject::disconnect(u.reply, &QNetworkReply::finished, &u,
                                   &TovrinUpdater::httpFinished);
    }

private:
    // Not owned: the updater must outlive the probe.
    TovrinUpdater &u;
};
