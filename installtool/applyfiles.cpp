#include "applyfiles.h"

#include "filecopy.h"
#include "toolcontext.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

void makeParentDir(const QString &path)
{
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir(dir).exists())
        QDir().mkpath(dir);
}

void record(ToolContext &context, const QString &fileName, bool saved)
{
    for (const BackupRecord &known : qAsConst(context.backupRecords)) {
        if (known.fileName == fileName)
            return;
    }
    context.backupRecords.append({fileName, saved});
}

} // namespace

bool backupFiles(ToolContext &context)
{
    QDir().mkdir(context.backupDir);
    context.backupRecords.clear();
    for (const UpdateFileEntry &entry : qAsConst(context.updateList.files)) {
        const QString installed = installedPath(context, entry.fileName);
        if (!QFile::exists(installed)) {
            record(context, entry.fileName, false); // the update adds it
            continue;
        }
        const QString saved = backupPath(context, entry.fileName);
        if (QFile::exists(saved))
            QFile::remove(saved);
        makeParentDir(saved);
        QString error;
        if (!platform::copyFile(installed, saved, &error)) {
            qDebug() << "copy fail" << "dst" << saved;
            qDebug() << "bak" << installed;
            qDebug() << error;
            return false;
        }
        record(context, entry.fileName, true);
    }
    return true;
}

bool copyFiles(const ToolContext &context)
{
    const int count = context.updateList.files.size();
    if (count == 0)
        return true;
    for (int i = 0; i < count; ++i) {
        const QString &fileName = context.updateList.files.at(i).fileName;
        const QString installed = installedPath(context, fileName);
        const QString staged = stagedPath(context, fileName);
        if (QFile::exists(installed))
            QFile::remove(installed);
        makeParentDir(installed);
        QString error;
        if (!platform::copyFile(staged, installed, &error)) {
            qDebug() << "copy fail" << "dst" << installed;
            qDebug() << "src" << staged;
            qDebug() << "cur path" << QDir::currentPath();
            qDebug() << error;
            return false;
        }
    }
    return true;
}
