#pragma once

#include <QUrl>

// The server directory holding "config.json" and "file_index.json": the
// environment variable ZEV_UPDATE_BASE_URL when set, else the built-in
// default. Always ends with "/".
QUrl updateBaseUrl();
