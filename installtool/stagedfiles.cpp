/*
 * Opens one staged file with the user's rights, then judges the facts that came with the opening
 * before the caller gets to read it. The short overload builds its own folder set for a single
 * file and forwards to the long one, where a caller can pass the same set for several files.
 */
#include "stagedfiles.h"

#include "toolcontext.h"
#include "toolfiles.h"

platform::FsResult openStagedFile(const ToolContext &context, const QString &relative,
                                  platform::SafeFile &file, platform::FileFacts &facts)
{
    OpenedDirs stagedDirs(context.staging, false, {});
    return openStagedFile(context, stagedDirs, relative, file, facts);
}

platform::FsResult openStagedFile(const ToolContext &context, OpenedDirs &stagedDirs,
                                  const QString &relative, platform::SafeFile &file,
                                  platform::FileFacts &facts)
{
    // Callers run openStagingDir first; without it the answer is the same NotFound as for a
    // missing file.
    if (!context.staging.isOpen())
        return {platform::FsResult::NotFound, QStringLiteral("No such file or directory")};
    const platform::FsResult result = withUserRights(context, [&] {
        QString directory, name;
        splitPath(relative, directory, name);
        platform::FsResult opened;
        // On a null parent, `opened` already carries the reason from dir().
        if (const platform::SafeDir *parent = stagedDirs.dir(directory, opened))
            opened = parent->openFile(name, file, facts);
        return opened;
    });
    if (!result.ok())
        return result;
    if (!facts.regular) {
        // Dropped so that a caller ignoring the status holds no refused file.
        file = platform::SafeFile();
        return {platform::FsResult::WrongType, QStringLiteral("Not a regular file")};
    }
    // A second link to a file may be a root file that the user linked
    // into their folder; the owner check catches what a link count misses.
    if (facts.owner != context.stagedOwner || facts.links != 1) {
        file = platform::SafeFile();
        return {platform::FsResult::WrongOwner,
                QStringLiteral("Not a file of the user's own, or linked more than once")};
    }
    return result;
}
