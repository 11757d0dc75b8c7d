/*
 * Scans INI text line by line for the channel key, tracking whether the current section is the one
 * wanted.
 */
#include "walletconfig.h"

#include <QList>

namespace walletconfig {

QString channelIn(const QByteArray &iniBytes)
{
    bool inUpdate = false;
    QString channel;
    const QList<QByteArray> lines = iniBytes.split('\n');
    for (const QByteArray &raw : lines) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(';') || line.startsWith('#'))
            continue;
        if (line.startsWith('[')) {
            // Any other section header switches this off again, and a second [update] resumes it.
            inUpdate = line == "[update]";
            continue;
        }
        const int equals = line.indexOf('=');
        if (!inUpdate || equals < 0 || line.left(equals).trimmed() != "channel")
            continue;
        QByteArray value = line.mid(equals + 1).trimmed();
        // The size test keeps a lone quote from counting as both the opening and the closing one.
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        // The last one counts, as it does for QSettings.
        channel = QString::fromUtf8(value);
    }
    return channel;
}

} // namespace walletconfig
