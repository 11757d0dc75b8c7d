/*
 * Reads and writes a version text and two flags in an INI file, in two ways that share the same
 * key names. StateFile goes through QSettings on a path, while parse and recordInstalled work on
 * bytes in memory and leave reading and writing the file to their caller. Both of these walk the
 * text with forEachLine, so they agree on which lines count as top-level keys.
 */
#include "statefile.h"

#include <QRegularExpression>
#include <QSettings>

namespace {

const QString versionKey = QStringLiteral("version");
const QString downloadKey = QStringLiteral("download");
const QString updateKey = QStringLiteral("update");

} // namespace

StateFile::StateFile(QString path) : path_(std::move(path)) {}

QString StateFile::version() const
{
    return QSettings(path_, QSettings::IniFormat).value(versionKey, QStringLiteral("0")).toString();
}

void StateFile::setVersion(const QString &version)
{
    // The temporary QSettings is destroyed at the end of the statement, and its destructor writes
    // the change out. Kept as a member, it could delay the write.
    QSettings(path_, QSettings::IniFormat).setValue(versionKey, version);
}

bool StateFile::downloadFlag() const
{
    return QSettings(path_, QSettings::IniFormat).value(downloadKey, false).toBool();
}

void StateFile::setDownloadFlag(bool value)
{
    QSettings(path_, QSettings::IniFormat).setValue(downloadKey, value);
}

bool StateFile::updateFlag() const
{
    return QSettings(path_, QSettings::IniFormat).value(updateKey, false).toBool();
}

void StateFile::setUpdateFlag(bool value)
{
    QSettings(path_, QSettings::IniFormat).setValue(updateKey, value);
}

namespace {

// QSettings writes keys that belong to no group under this section.
const QByteArray generalSection = QByteArrayLiteral("[General]");

// One "key=value" line of the top-level keys: before any section or in
// [General]. Empty key for anything else.
struct TopLevelLine
{
    QByteArray key;
    QByteArray value;
};

// Walks the lines as the settings library does for these keys: comments
// start with ";", a quoted value may hold escaped quotes and backslashes.
template <typename Visit> void forEachLine(const QByteArray &bytes, Visit visit)
{
    bool topLevel = true;
    for (QByteArray line : bytes.split('\n')) {
        // Visitors get the line without its "\r", so text rebuilt from these lines ends them with
        // "\n" alone.
        if (line.endsWith('\r'))
            line.chop(1);
        const QByteArray trimmed = line.trimmed();
        TopLevelLine parsed;
        if (trimmed.startsWith('[')) {
            topLevel = trimmed == generalSection;
        } else if (topLevel && !trimmed.startsWith(';')) {
            const int equals = trimmed.indexOf('=');
            if (equals > 0) {
                parsed.key = trimmed.left(equals).trimmed();
                parsed.value = trimmed.mid(equals + 1).trimmed();
            }
        }
        // Called for every line, also those without a top-level key, so that a visitor can copy
        // the lines it does not know.
        visit(line, parsed);
    }
}

// A quoted value ends at its first unescaped quote, and a backslash makes the next byte count as
// it is: "a\"b" in quotes gives a"b.
QString valueText(const QByteArray &value)
{
    if (!value.startsWith('"'))
        return QString::fromUtf8(value);
    QByteArray text;
    for (int i = 1; i < value.size() && value.at(i) != '"'; ++i) {
        if (value.at(i) == '\\' && i + 1 < value.size())
            ++i;
        text.append(value.at(i));
    }
    return QString::fromUtf8(text);
}

// As QVariant turns a text into a boolean.
bool flagOf(const QString &text)
{
    return !(text.isEmpty() || text == QLatin1String("0")
             || text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0);
}

} // namespace

namespace statefile {

Recorded parse(const QByteArray &bytes)
{
    Recorded recorded;
    // Absent keys keep the defaults of Recorded, and of a repeated key the last one counts. A
    // version key with nothing after "=" gives an empty text, not "0".
    forEachLine(bytes, [&](const QByteArray &, const TopLevelLine &line) {
        const QString value = valueText(line.value);
        if (line.key == versionKey.toLatin1())
            recorded.version = value;
        else if (line.key == downloadKey.toLatin1())
            recorded.download = flagOf(value);
        else if (line.key == updateKey.toLatin1())
            recorded.update = flagOf(value);
    });
    return recorded;
}

bool recordInstalled(const QByteArray &bytes, const QString &version, QByteArray &result)
{
    // \z matches only at the very end, where $ would also accept a final line break and let the
    // version add a line to the file.
    static const QRegularExpression plain(QStringLiteral("\\A[0-9A-Za-z._-]+\\z"));
    if (!plain.match(version).hasMatch())
        return false;
    const QByteArray keys = versionKey.toLatin1() + '=' + version.toLatin1() + '\n'
                            + updateKey.toLatin1() + "=false\n" + downloadKey.toLatin1()
                            + "=false\n";
    QByteArray kept;
    bool placed = false;
    forEachLine(bytes, [&](const QByteArray &line, const TopLevelLine &parsed) {
        // Every top-level copy of the three keys is dropped, since a later duplicate would
        // override the new value. A key of the same name in another section arrives with an empty
        // key and is kept.
        if (parsed.key == versionKey.toLatin1() || parsed.key == downloadKey.toLatin1()
            || parsed.key == updateKey.toLatin1())
            return;
        kept += line + '\n';
        // Only the first [General] gets the keys, so they appear once even if the section is
        // repeated.
        if (!placed && line.trimmed() == generalSection) {
            kept += keys;
            placed = true;
        }
    });
    // Keys before any section are top-level too; a [General] put before
    // them keeps them there.
    result = placed ? kept : generalSection + '\n' + keys + kept;
    // Splitting text that ends in "\n" yields an empty last piece, which the visitor turns into
    // one more "\n". Without this, each run would add a blank line at the end.
    while (result.endsWith("\n\n"))
        result.chop(1);
    return true;
}

} // namespace statefile
