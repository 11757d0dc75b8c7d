/*
 * Orders version texts by splitting dotted decimals and comparing the parts as digit strings, so
 * their length has no limit. Texts of another form fall back to plain text order.
 */
#include "versioncompare.h"

#include <QStringList>

namespace versioncompare {
namespace {

// A part of zeros only becomes empty, so "0" and "000" are equal and rank below any other number.
QStringView withoutLeadingZeros(QStringView digits)
{
    int start = 0;
    while (start < digits.size() && digits.at(start) == QLatin1Char('0'))
        ++start;
    return digits.mid(start);
}

// Parts may be longer than any integer type holds; compare them as digit
// strings instead of converting.
int compareNumbers(QStringView a, QStringView b)
{
    a = withoutLeadingZeros(a);
    b = withoutLeadingZeros(b);
    // Without leading zeros the longer number is the larger: "10" beats "9". At equal length, text
    // order is numeric order.
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

} // namespace

bool isDottedDecimal(const QString &text)
{
    if (text.isEmpty())
        return false;
    // Reset at each dot, this catches a leading or double dot in the loop and a trailing one in
    // the final return.
    bool partHasDigit = false;
    for (const QChar c : text) {
        if (c == QLatin1Char('.')) {
            if (!partHasDigit)
                return false;
            partHasDigit = false;
        } else if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) {
            partHasDigit = true;
        } else {
            return false;
        }
    }
    return partHasDigit;
}

int compare(const QString &a, const QString &b)
{
    if (!isDottedDecimal(a) || !isDottedDecimal(b))
        return a.compare(b, Qt::CaseInsensitive);
    const QStringList left = a.split(QLatin1Char('.'));
    const QStringList right = b.split(QLatin1Char('.'));
    const int parts = qMax(left.size(), right.size());
    for (int i = 0; i < parts; ++i) {
        const QString l = left.value(i, QStringLiteral("0"));
        const QString r = right.value(i, QStringLiteral("0"));
        if (const int order = compareNumbers(l, r))
            return order;
    }
    return 0;
}

uint releaseNumber(const QString &text)
{
    bool ok = false;
    const uint number = text.toUInt(&ok, 10);
    // A value above 4294967295 does not fit and gives 0, the same as the text "0".
    return ok ? number : 0;
}

} // namespace versioncompare
