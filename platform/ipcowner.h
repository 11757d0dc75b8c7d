#pragma once

#include <QString>

namespace platform {

// Where the shared objects of one account's channel live. A process elevated
// on the user's behalf creates them there and hands them to that user; the
// user's own processes find them there and accept only what that account or
// root made.
struct IpcPlace
{
    QString folder;   // the account's own folder of tickets; empty where names are not files
    QString rootFolder; // where a writer running as root leaves its tickets
    unsigned uid = 0; // the account the channel belongs to
    unsigned gid = 0;
    bool handOver = false; // objects this process makes go to uid/gid
    // Which of the account's channels: one per wallet, so that two wallets of
    // one account, or two runs on one machine, never meet. Empty: the
    // account's plain channel.
    QString channel;
};

// The place of the account this process works for (the invoking user under
// pkexec, else the process's own ids), never derived from TMPDIR: pkexec
// drops it, and the updater may have any.
IpcPlace ipcPlace();

// The place of the channels of account `uid`, as its own processes see it.
IpcPlace ipcPlaceOf(unsigned uid, unsigned gid);

} // namespace platform
