#pragma once

// The server documents are the release model's (common/release.h); the
// updater's reading of the one that arrived is TovrinUpdater::loadServerDocument.
#include "release.h"
