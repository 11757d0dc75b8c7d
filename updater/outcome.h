#pragma once

#include <QDebug>
#include <QString>

// How a run of the updater ended: logged once, as "run ends" with the text
// and the number, and returned as the process's exit code. README.md lists
// the codes; the wallet need not look at them.
enum class Outcome {
    UpToDate = 0,         // the recorded release is the server's, or no file differs
    Staged = 1,           // a release is staged and the ready notice shown
    UpdaterStaged = 2,    // a new updater is staged, the tool started to put it in place
    Installed = 3,        // the install tool reported success
    InstallFailed = 4,    // the install tool reported failure
    NothingToInstall = 5, // run mode "install" without a staged update list
    NoInstallReport = 6,  // no report from the install tool within the poll limit
    ServerFailure = 10,   // a transfer failed: network, HTTP status, stall
    DocumentRefused = 11, // a server document unreadable, unsigned, expired, older or unsafe
    PackageRefused = 12,  // a package failed its digest too often, or its signed digest or size
    StagingFailed = 13,   // the staging directory could not take a download
    Busy = 20,            // another updater of this version is running
    NothingToDo = 21,     // an unknown run mode, or built-in keys that cannot be used
    UnknownOption = 22,   // an option other than --help and --version; nothing was done
};

inline constexpr Outcome allOutcomes[] = {
    Outcome::UpToDate,      Outcome::Staged,         Outcome::UpdaterStaged,
    Outcome::Installed,     Outcome::InstallFailed,  Outcome::NothingToInstall,
    Outcome::NoInstallReport, Outcome::ServerFailure, Outcome::DocumentRefused,
    Outcome::PackageRefused, Outcome::StagingFailed, Outcome::Busy,
    Outcome::NothingToDo,   Outcome::UnknownOption,
};

inline QString outcomeText(Outcome outcome)
{
    switch (outcome) {
    case Outcome::UpToDate:
        return QStringLiteral("up to date");
    case Outcome::Staged:
        return QStringLiteral("staged");
    case Outcome::UpdaterStaged:
        return QStringLiteral("updater staged");
    case Outcome::Installed:
        return QStringLiteral("installed");
    case Outcome::InstallFailed:
        return QStringLiteral("install failed");
    case Outcome::NothingToInstall:
        return QStringLiteral("nothing to install");
    case Outcome::NoInstallReport:
        return QStringLiteral("no install report");
    case Outcome::ServerFailure:
        return QStringLiteral("server or network failure");
    case Outcome::DocumentRefused:
        return QStringLiteral("document refused");
    case Outcome::PackageRefused:
        return QStringLiteral("package refused");
    case Outcome::StagingFailed:
        return QStringLiteral("staging failed");
    case Outcome::Busy:
        return QStringLiteral("busy");
    case Outcome::NothingToDo:
        return QStringLiteral("nothing to do");
    case Outcome::UnknownOption:
        return QStringLiteral("unknown option");
    }
    return QString();
}

// The one line that ends every run's log.
inline void logRunEnd(Outcome outcome)
{
    qDebug() << "run ends" << outcomeText(outcome) << int(outcome);
}
