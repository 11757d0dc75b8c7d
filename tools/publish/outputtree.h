#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// The server tree being published. The new files are built in a temporary
// directory beside it, on the same file system, and then renamed into place
// one by one in the order given, so that each file appears whole and the
// documents that name the others come last.
class OutputTree
{
public:
    explicit OutputTree(const QString &outputDir);

    QString outputDir() const { return output; }

    // Creates the output directory when missing and the temporary one beside
    // it. Returns an empty text on success, else why not.
    QString prepare();

    // Where a file of the tree is built, by its path relative to the tree.
    QString buildPath(const QString &relativePath) const;

    // Renames the built files over the tree's, in this order. On failure the
    // files already moved stay; those not yet moved are dropped with the
    // temporary directory.
    QString moveIntoPlace(const QStringList &relativePaths);

private:
    QString output;
    std::unique_ptr<QTemporaryDir> building;
};
