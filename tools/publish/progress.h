#pragma once

#include <QString>
#include <QTextStream>

// Reports packing progress in files and bytes: a bar redrawn in place on a
// terminal, one line per file elsewhere.
class Progress
{
public:
    Progress(QTextStream &out, bool terminal, int totalFiles, qint64 totalBytes);

    void startFile(const QString &name, qint64 size);
    void addBytes(qint64 bytes);
    void finishFile();
    void finish();

private:
    void drawBar();

    QTextStream &out;
    const bool terminal;
    const int totalFiles;
    const qint64 totalBytes;
    int filesDone = 0;
    qint64 bytesDone = 0;
    int lastPermille = -1;
    QString current;
};

// "1.5 MiB", "512 bytes".
QString byteCount(qint64 bytes);
