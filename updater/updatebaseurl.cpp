/*
 * Rebuilds the base URL on each call.
 */
#include "updatebaseurl.h"

#include <QString>

QUrl updateBaseUrl()
{
    QString text = qEnvironmentVariable("ZEV_UPDATE_BASE_URL");
    if (text.isEmpty())
        text = QStringLiteral(ZEV_UPDATE_BASE_URL_DEFAULT);
    // Without it, resolving a relative name drops the last folder.
    if (!text.endsWith(QLatin1Char('/')))
        text += QLatin1Char('/');
    return QUrl(text, QUrl::TolerantMode);
}
