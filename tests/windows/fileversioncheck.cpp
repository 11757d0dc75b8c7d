// The version text through the Windows version API and through our own PE
// reader must agree on every file; the API's answers must also be the ones
// the updater expects.
#include "check.h"
#include "fileversion_p.h"
#include "peversion.h"

#include <cstdio>
#include <cstring>
#include <map>

namespace wincheck {
namespace {

// Reads with ReadFile at explicit offsets, as a reader of a large file would.
class FileSource : public zev::native::ByteSource
{
public:
    explicit FileSource(const std::wstring &path)
        : file_(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr))
    {
        LARGE_INTEGER size{};
        if (file_.valid() && ::GetFileSizeEx(file_.get(), &size))
            size_ = std::uint64_t(size.QuadPart);
    }
    bool valid() const { return file_.valid(); }
    std::uint64_t size() const override { return size_; }
    bool read(std::uint64_t offset, void *out, std::size_t length) override
    {
        if (offset > size_ || length > size_ - offset)
            return false;
        auto *bytes = static_cast<unsigned char *>(out);
        while (length > 0) {
            OVERLAPPED at{};
            at.Offset = DWORD(offset);
            at.OffsetHigh = DWORD(offset >> 32);
            const DWORD chunk = length > 0x100000 ? 0x100000 : DWORD(length);
            DWORD got = 0;
            if (!::ReadFile(file_.get(), bytes, chunk, &got, &at) || got == 0)
                return false;
            bytes += got;
            offset += got;
            length -= got;
        }
        return true;
    }

private:
    Handle file_;
    std::uint64_t size_ = 0;
};

std::wstring portableVersion(const std::wstring &path)
{
    FileSource source(path);
    return source.valid() ? zev::native::readPeFileVersion(source) : std::wstring();
}

// What the version API must report for our fixtures, by fixture name. The
// multi-language fixture follows the user's language; the check runs with
// an English one.
const std::map<std::wstring, std::wstring> &expectedVersions()
{
    static const std::map<std::wstring, std::wstring> expected = {
        {L"plain", L"1.0.6.0"},
        {L"translations", L"2.1.0.0"},
        {L"firstpairmissing", L""},
        {L"notranslation", L""},
        {L"codepage04e4", L"3.0.4.4"},
        {L"uppercasetable", L"4.0.0.1"},
        {L"fixedblock", L"5.0.0.0"},
        {L"multilanguage", L"6.0.0.1033"},
        {L"unicodetext", L"7.0 \u6d4b\u8bd5"},
        {L"emptystring", L""},
        {L"otherresource", L""},
        {L"noresource", L""},
    };
    return expected;
}

struct Sample
{
    std::wstring path;
    std::string label;
    const std::wstring *expected; // null: agreement only
};

std::string hexUnits(const std::wstring &text)
{
    std::string hex;
    char unit[8];
    for (wchar_t c : text) {
        std::snprintf(unit, sizeof unit, "%04x", unsigned(c));
        hex += unit;
    }
    return hex;
}

std::wstring fromHexUnits(const std::string &hex)
{
    std::wstring text;
    for (size_t at = 0; at + 4 <= hex.size(); at += 4)
        text += wchar_t(std::stoul(hex.substr(at, 4), nullptr, 16));
    return text;
}

// The version API's answers, asked in child processes: under wine the API
// itself may crash on a damaged file, and that must cost one answer, not
// the run. A child records "index hex-text" lines; after a crash the next
// child goes on behind the file that crashed it.
std::vector<std::pair<bool, std::wstring>> systemAnswers(const std::vector<Sample> &samples,
                                                         const std::wstring &workDir)
{
    const std::wstring list = workDir + L"\\version-list.txt";
    std::wstring listText;
    for (const Sample &sample : samples)
        listText += sample.path + L"\n";
    writeFile(list, listText.data(), listText.size() * sizeof(wchar_t));
    const std::wstring output = list + L".out";
    ::DeleteFileW(output.c_str());

    std::vector<std::pair<bool, std::wstring>> answers(samples.size(), {false, {}});
    std::vector<bool> answered(samples.size(), false);
    size_t first = 0;
    while (first < samples.size()) {
        const int code = runSelf(L"--file-versions \"" + list + L"\" " + std::to_wstring(first));
        std::vector<unsigned char> bytes;
        readFile(output, bytes);
        const std::string text(bytes.begin(), bytes.end());
        size_t at = 0;
        while (at < text.size()) {
            const size_t end = text.find('\n', at);
            const std::string line = text.substr(at, end - at);
            at = end == std::string::npos ? text.size() : end + 1;
            const size_t blank = line.find(' ');
            if (blank == std::string::npos)
                continue;
            const size_t index = std::stoul(line.substr(0, blank));
            if (index >= samples.size())
                continue;
            answers[index] = {true, fromHexUnits(line.substr(blank + 1))};
            answered[index] = true;
        }
        if (code == 0)
            break;
        while (first < samples.size() && answered[first])
            ++first;
        ++first; // the one that ended the child
    }
    return answers;
}

LONG WINAPI endQuietly(EXCEPTION_POINTERS *)
{
    return EXCEPTION_EXECUTE_HANDLER; // no debugger, just the exception code as exit code
}

} // namespace

int fileVersionChild(const std::wstring &list, const std::wstring &firstText)
{
    ::SetUnhandledExceptionFilter(endQuietly);
    std::vector<unsigned char> bytes;
    if (!readFile(list, bytes))
        return 2;
    std::wstring text(bytes.size() / sizeof(wchar_t), L'\0');
    memcpy(text.data(), bytes.data(), text.size() * sizeof(wchar_t));
    Handle output(::CreateFileW((list + L".out").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!output.valid())
        return 2;
    const size_t first = std::stoul(firstText);
    size_t index = 0;
    for (size_t at = 0; at < text.size(); ++index) {
        const size_t end = text.find(L'\n', at);
        const std::wstring path = text.substr(at, end - at);
        at = end == std::wstring::npos ? text.size() : end + 1;
        if (index < first)
            continue;
        const std::string line =
            std::to_string(index) + " " + hexUnits(zev::native::fileVersion(path)) + "\n";
        DWORD written = 0;
        ::WriteFile(output.get(), line.data(), DWORD(line.size()), &written, nullptr);
    }
    return 0;
}

namespace {

// Damaged files on which our reader deliberately finds nothing while the
// version API still reads a text: a value that claims to run past the end of
// its table. Never a different text, only none.
bool mayBeStricter(const std::string &label)
{
    return label.rfind("platform-handmade-overlong.", 0) == 0;
}

std::vector<std::wstring> fixtureNames(const std::wstring &dir)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW entry;
    HANDLE find = ::FindFirstFileW((dir + L"\\*.dll").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE)
        return names;
    do
        names.push_back(entry.cFileName);
    while (::FindNextFileW(find, &entry));
    ::FindClose(find);
    return names;
}

} // namespace

void checkFileVersion(const std::wstring &workDir)
{
    const std::wstring fixtures = directoryOf(ownPath()) + L"\\fixtures";
    const std::vector<std::wstring> names = fixtureNames(fixtures);
    check(names.size() >= 2 * expectedVersions().size(), "fixtures present",
          std::to_string(names.size()) + " files in " + utf8(fixtures));

    std::vector<Sample> samples;
    // Names are <fixture>.pe32.dll or <fixture>.pe64.dll; fixtures from
    // elsewhere have no expectation of ours, only the agreement.
    for (const std::wstring &name : names) {
        const auto found = expectedVersions().find(name.substr(0, name.find(L'.')));
        samples.push_back({fixtures + L"\\" + name, utf8(name),
                           found == expectedVersions().end() ? nullptr : &found->second});
    }

    static const std::wstring none;
    static const std::wstring own = L"1.0.6.0";
    samples.push_back({workDir + L"\\missing.dll", "missing file", &none});
    samples.push_back({workDir, "a directory", &none});
    const char text[] = "MZ but not a program\r\n";
    writeFile(workDir + L"\\text.dll", text, sizeof text - 1);
    samples.push_back({workDir + L"\\text.dll", "a text file", &none});
    samples.push_back({ownPath(), "this program (updater's resource script)", &own});

    // Cut copies: every prefix boundary must be handled the same way.
    std::vector<unsigned char> whole;
    if (readFile(fixtures + L"\\plain.pe64.dll", whole) && !whole.empty()) {
        for (size_t eighth = 1; eighth < 8; ++eighth) {
            const size_t length = whole.size() * eighth / 8;
            const std::wstring cut = workDir + L"\\cut" + std::to_wstring(eighth) + L".dll";
            writeFile(cut, whole.data(), length);
            samples.push_back(
                {cut, "plain.pe64.dll cut to " + std::to_string(length) + " bytes", nullptr});
        }
    }

    const auto answers = systemAnswers(samples, workDir);
    for (size_t i = 0; i < samples.size(); ++i) {
        const Sample &sample = samples[i];
        const std::wstring portable = portableVersion(sample.path);
        if (!answers[i].first) {
            // Wine's version API faults on some damaged files (resource
            // data outside every section); our reader must find nothing there.
            check(portable.empty() && !sample.expected,
                  "PE reader finds nothing where the version API crashed under wine: " +
                      sample.label,
                  "reader " + shown(portable));
            continue;
        }
        const std::wstring &system = answers[i].second;
        if (sample.expected)
            check(system == *sample.expected, "version API: " + sample.label,
                  "got " + shown(system) + ", expected " + shown(*sample.expected));
        if (portable.empty() && !system.empty() && mayBeStricter(sample.label)) {
            check(true, "PE reader refuses a damaged file the version API reads: " + sample.label,
                  "version API " + shown(system));
            continue;
        }
        check(portable == system, "PE reader agrees: " + sample.label,
              "reader " + shown(portable) + ", version API " + shown(system));
    }
}

} // namespace wincheck
