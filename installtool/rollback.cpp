#include "rollback.h"

#include "toolcontext.h"

#include <QFile>
#include <QFileInfo>

namespace {

// A directory that the copy pass made for added files may stay behind.
bool fileAt(const QString &path)
{
    const QFileInfo info(path);
    return info.isSymLink() || (info.exists() && !info.isDir());
}

} // namespace

bool rollbackFiles(const ToolContext &context)
{
    bool complete = true;
    for (const BackupRecord &record : context.backupRecords) {
        const QString installed = installedPath(context, record.fileName);
        if (!record.saved) {
            if (QFile::exists(installed))
                QFile::remove(installed);
            complete = complete && !fileAt(installed);
            continue;
        }
        const QString saved = backupPath(context, record.fileName);
        // Without its saved copy the installed file is the original, put
        // back earlier; removing it would lose it.
        if (fileAt(saved)) {
            if (QFile::exists(installed))
                QFile::remove(installed);
            QFile::rename(saved, installed);
        }
        complete = complete && !fileAt(saved) && fileAt(installed);
    }
    return complete;
}
