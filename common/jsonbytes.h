#pragma once

#include <QJsonValue>

// A byte count as the publisher writes it into a server document: a whole,
// non-negative JSON number that a double holds exactly (below 2^53); -1 for
// anything else, absent included.
qint64 jsonByteCount(const QJsonValue &value);
