/*
 * Keeps running counts of files and bytes and prints them to a text stream. A caller begins each
 * file with startFile, reports its data through addBytes, closes it with finishFile, and calls
 * finish after the last one. On a terminal these calls lead to drawBar, which renders whatever the
 * counters hold at that moment.
 */
#include "progress.h"

namespace {

constexpr int barWidth = 30;

} // namespace

QString byteCount(qint64 bytes)
{
    if (bytes < 1024)
        return QStringLiteral("%1 bytes").arg(bytes);
    if (bytes < 1024 * 1024)
        return QStringLiteral("%1 KiB").arg(double(bytes) / 1024, 0, 'f', 1);
    if (bytes < 1024LL * 1024 * 1024)
        return QStringLiteral("%1 MiB").arg(double(bytes) / (1024 * 1024), 0, 'f', 1);
    return QStringLiteral("%1 GiB").arg(double(bytes) / (1024.0 * 1024 * 1024), 0, 'f', 2);
}

Progress::Progress(QTextStream &out, bool terminal, int totalFiles, qint64 totalBytes)
    : out(out), terminal(terminal), totalFiles(totalFiles), totalBytes(totalBytes)
{
}

void Progress::startFile(const QString &name, qint64 size)
{
    current = name;
    if (terminal) {
        drawBar();
    } else {
        out << QStringLiteral("[%1/%2] %3 (%4)")
                   .arg(filesDone + 1)
                   .arg(totalFiles)
                   .arg(name, byteCount(size))
            << Qt::endl;
    }
}

void Progress::addBytes(qint64 bytes)
{
    bytesDone += bytes;
    if (!terminal)
        return;
    // Multiplying before dividing keeps the fraction: 512 of 2048 bytes gives 250.
    const int permille = totalBytes > 0 ? int(bytesDone * 1000 / totalBytes) : 1000;
    // Redraw only when the figure moves, not for every piece of a large file.
    if (permille != lastPermille)
        drawBar();
}

void Progress::finishFile()
{
    ++filesDone;
    if (terminal)
        drawBar();
}

void Progress::finish()
{
    // Ends the line that drawBar leaves open.
    if (terminal && totalFiles > 0)
        out << Qt::endl;
}

void Progress::drawBar()
{
    const int permille = totalBytes > 0 ? int(bytesDone * 1000 / totalBytes)
                                        : (totalFiles > 0 ? filesDone * 1000 / totalFiles : 1000);
    lastPermille = permille;
    // 500 permille fills 15 of the 30 cells.
    const int filled = permille * barWidth / 1000;
    QString name = current;
    // Three dots and the last 27 characters make 30, keeping the file name visible.
    if (name.size() > 30)
        name = QStringLiteral("...") + name.right(27);
    // The erase sequence clears what a longer previous line left behind.
    out << QStringLiteral("\r[%1%2] %3/%4 files  %5 of %6  %7\x1b[K")
               .arg(QString(filled, QLatin1Char('#')), QString(barWidth - filled, QLatin1Char('-')))
               .arg(filesDone)
               .arg(totalFiles)
               .arg(byteCount(bytesDone), byteCount(totalBytes), name);
    out.flush();
}
