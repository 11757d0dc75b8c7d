#include "toolcontext.h"

#include "places.h"

void initToolDirs(ToolContext &context)
{
    context.stagingDir = places::stagingDir();
    context.backupDir = places::backupDir();
}
