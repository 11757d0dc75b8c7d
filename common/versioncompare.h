#pragma once

#include <QString>

namespace versioncompare {

// Whether `text` is one or more runs of ASCII digits joined by single dots
// ("1", "1.0.10.0").
bool isDottedDecimal(const QString &text);

// Orders two file version texts: negative, 0 or positive. Two dotted decimal
// texts compare part by part as numbers, a missing part counting as 0, so
// 1.0.10.0 is newer than 1.0.9.0 and 1.0.6 equals 1.0.6.0. Any other pair
// compares as text without regard to letter case.
int compare(const QString &a, const QString &b);

// A release number ("version" of a file index, the update list and the
// state file) as releases are ordered: a 32-bit decimal, anything else 0.
uint releaseNumber(const QString &text);

} // namespace versioncompare
