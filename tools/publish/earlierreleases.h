#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

// The earlier releases a publication makes patches from (--previous): each
// an installed wallet's files or a tree published for it. A file of a
// published tree is read from its package.
struct EarlierFile
{
    QString md5;
    QString path;        // the file itself, in an installed tree
    QString packagePath; // else its package in a published tree
    QString memberName;  // the file inside that package
};

class EarlierReleases
{
public:
    // Reads each directory in `dirs` for the files among `fileNames` (paths
    // relative to the release). Refuses `releaseDir` itself and a tree whose
    // release number is not below `release`. Returns an empty text on
    // success, else why not. `warnings` receives what was left out.
    QString load(const QStringList &dirs, const QString &releaseDir, quint32 release,
                 const QStringList &fileNames, QStringList &warnings);

    // The earlier versions of `fileName` other than the one with `md5`, one
    // per MD5, in the order of their MD5.
    QVector<EarlierFile> versionsOf(const QString &fileName, const QString &md5) const;

    // Where `earlier` can be read: its own path, or a file unpacked from its
    // package below `scratchDir`, checked against its MD5. Empty on failure,
    // with `why` set.
    static QString readablePath(const EarlierFile &earlier, const QString &scratchDir,
                                QString &why);

private:
    QString loadInstalled(const QString &dir, const QStringList &fileNames);
    QString loadPublished(const QString &dir, const QStringList &fileNames, QStringList &warnings);
    void add(const QString &fileName, const EarlierFile &earlier);

    QHash<QString, QVector<EarlierFile>> byName;
};
