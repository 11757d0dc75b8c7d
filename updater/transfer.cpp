#include "tovrinupdater.h"

#include <QNetworkReply>

void TovrinUpdater::fileRequest(const QUrl &url)
{
    Q_UNUSED(url);
}

void TovrinUpdater::httpReadyRead() {}
