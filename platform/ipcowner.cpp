/*
 * Fills IpcPlace from the platform layer's ids and folders, turning its wide strings into QString;
 * channel is left empty.
 */
#include "ipcowner.h"
#include "ipcowner_p.h"

namespace platform {

IpcPlace ipcPlace()
{
    IpcPlace place;
    zev::native::channelAccount(place.uid, place.gid, place.handOver);
    // The uid must be known by now, since the folder is derived from it.
    place.folder = QString::fromStdWString(zev::native::channelFolder(place.uid));
    place.rootFolder = QString::fromStdWString(zev::native::rootChannelFolder());
    return place;
}

IpcPlace ipcPlaceOf(unsigned uid, unsigned gid)
{
    IpcPlace place;
    // handOver keeps its default of false here.
    place.uid = uid;
    place.gid = gid;
    place.folder = QString::fromStdWString(zev::native::channelFolder(uid));
    place.rootFolder = QString::fromStdWString(zev::native::rootChannelFolder());
    return place;
}

} // namespace platform
