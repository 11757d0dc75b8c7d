#pragma once

#include <QString>

class QSharedMemory;

namespace platform {

// Keeps the folder that QSharedMemory takes its key files from fixed while it
// lives. Construct it before the QSharedMemory object and let it outlive it:
// the names are derived at construction, at attach/create and at release.
// Nestable and safe to hold on several threads at once.
class IpcKeyFolderPin
{
public:
    IpcKeyFolderPin();
    ~IpcKeyFolderPin();
    IpcKeyFolderPin(const IpcKeyFolderPin &) = delete;
    IpcKeyFolderPin &operator=(const IpcKeyFolderPin &) = delete;
};

// When this process runs elevated on another user's behalf, gives the native
// objects of a segment this process has just created to that user, so that
// the user's unelevated programs can attach to it read-write and lock it, and
// nobody else can. True when done or when there is nothing to hand over.
bool handToInvokingUser(const QSharedMemory &segment);

} // namespace platform
