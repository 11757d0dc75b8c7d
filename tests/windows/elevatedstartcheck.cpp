// The install tool's command line: built by windowsParameterText, carried by
// ShellExecuteW "runas", split by CommandLineToArgvW in the started tool.
#include "check.h"
#include "elevatedstart_p.h"
#include "exeresource_p.h"

#include <shellapi.h>

#include <cstring>

namespace wincheck {
namespace {

using Arguments = std::vector<std::wstring>;

std::string shownList(const Arguments &arguments)
{
    std::string out = "{";
    for (const std::wstring &argument : arguments)
        out += (out.size() > 1 ? ", " : "") + shown(argument);
    return out + "}";
}

// What CommandLineToArgvW makes of a parameter text behind a program name.
Arguments splitParameters(const std::wstring &parameters)
{
    const std::wstring commandLine = L"\"C:\\wallet\\ZEVUpTool.exe\" " + parameters;
    int count = 0;
    wchar_t **argv = ::CommandLineToArgvW(commandLine.c_str(), &count);
    Arguments arguments;
    for (int i = 1; argv && i < count; ++i)
        arguments.push_back(argv[i]);
    ::LocalFree(argv);
    return arguments;
}

// Reads what the stand-in tool recorded; the first text is its raw command line.
bool readReceived(const std::wstring &path, std::wstring &commandLine, Arguments &arguments)
{
    std::vector<unsigned char> bytes;
    if (!readFile(path, bytes) || bytes.size() % 2 != 0)
        return false;
    std::wstring record(bytes.size() / 2, L'\0');
    memcpy(record.data(), bytes.data(), bytes.size());
    Arguments texts;
    size_t at = 0;
    while (at + 2 <= record.size()) {
        std::uint32_t length = 0;
        memcpy(&length, record.data() + at, 4);
        at += 2;
        if (length > record.size() - at)
            return false;
        texts.push_back(record.substr(at, length));
        at += length;
    }
    if (at != record.size() || texts.empty())
        return false;
    commandLine = texts.front();
    arguments.assign(texts.begin() + 1, texts.end());
    return true;
}

// The tool is not waited for, so its record is polled for.
bool waitForRecord(const std::wstring &path, std::wstring &commandLine, Arguments &arguments)
{
    for (int i = 0; i < 1200; ++i) {
        if (readReceived(path, commandLine, arguments))
            return true;
        ::Sleep(50);
    }
    return false;
}

void startAndCompare(const std::wstring &tool, const std::string &label, const Arguments &arguments)
{
    const std::wstring received = directoryOf(tool) + L"\\received-arguments.bin";
    ::DeleteFileW(received.c_str());
    const bool started = zev::native::startElevated(tool, arguments);
    check(started, "start: ShellExecuteW \"runas\" accepted: " + label);
    if (!started)
        return;
    std::wstring commandLine;
    Arguments got;
    const bool arrived = waitForRecord(received, commandLine, got);
    check(arrived, "start: the tool ran and recorded its arguments: " + label);
    if (arrived)
        check(got == arguments, "start: arguments arrive unchanged: " + label,
              "got " + shownList(got) + " from command line " + shown(commandLine));
}

} // namespace

void checkElevatedStart(const std::wstring &workDir)
{
    // As the updater passes them: the application directory with forward
    // slashes, the configuration path as the wallet gave it.
    std::wstring walletDir = workDir;
    for (wchar_t &c : walletDir)
        if (c == L'\\')
            c = L'/';
    const std::wstring config = walletDir + L"/wallet config.ini";

    // Plain paths: exactly the text the install tool's command line is
    // defined by, quoted directory, blank, quoted configuration path, " update".
    const std::wstring documentText = L"\"" + walletDir + L"\" \"" + config + L"\"";
    check(zev::native::windowsParameterText({walletDir, config}) == documentText,
          "parameters: plain paths give the quoted pair");
    check(zev::native::windowsParameterText({walletDir, config, L"update"}) ==
              documentText + L" update",
          "parameters: with the update flag the text ends in \" update\"");
    check(zev::native::windowsParameterText({walletDir, L""}) == L"\"" + walletDir + L"\" \"\"",
          "parameters: an empty configuration path is an empty quoted text");

    // Why the text is escaped rather than only quoted: a quote inside a path
    // would otherwise end the argument early.
    const std::wstring quoted = walletDir + L"/my \"quoted\" config.ini";
    check(splitParameters(L"\"" + walletDir + L"\" \"" + quoted + L"\" update") !=
              Arguments{walletDir, quoted, L"update"},
          "parameters: quoting alone would not carry quotes through");

    const std::vector<std::pair<std::string, Arguments>> cases = {
        {"blanks and Chinese", {walletDir, config, L"update"}},
        {"quotes in the configuration path", {walletDir, quoted, L"update"}},
        {"trailing backslashes", {L"C:\\Program Files\\ZEV\\", L"C:\\cfg dir\\\\", L"update"}},
        {"empty configuration path, no update flag", {walletDir, L""}},
    };
    for (const auto &[label, arguments] : cases) {
        const Arguments split = splitParameters(zev::native::windowsParameterText(arguments));
        check(split == arguments, "parameters: CommandLineToArgvW gives them back: " + label,
              "got " + shownList(split));
    }

    // The tool as the updater starts it: written out of the resource into
    // the wallet directory, then started through the shell.
    const std::wstring tool = workDir + L"\\ZEVUpTool.exe";
    ::DeleteFileW(tool.c_str());
    const bool written = zev::native::writeExeResource(104, tool);
    check(written, "start: tool written out");
    if (!written)
        return;
    for (const auto &[label, arguments] : cases)
        startAndCompare(tool, label, arguments);
}

} // namespace wincheck
