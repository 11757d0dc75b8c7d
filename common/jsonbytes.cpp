/*
 * Turns a JSON number into a byte count, or -1.
 */
#include "jsonbytes.h"

qint64 jsonByteCount(const QJsonValue &value)
{
    if (!value.isDouble())
        return -1;
    const double number = value.toDouble();
    // The range is tested first because casting an oversized double to qint64 is undefined; NaN
    // fails it too.
    if (!(number >= 0 && number < 9007199254740992.0) || number != double(qint64(number)))
        return -1;
    return qint64(number);
}
