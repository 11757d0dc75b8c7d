#pragma once

#include <string>

namespace zev::native {

// The account this process works for: the invoking user when elevated on
// their behalf, else its own (real) ids. Zero on Windows, which has no ids.
void channelAccount(unsigned &uid, unsigned &gid, bool &handOver);

// The folder that holds the key files of the channels of account `uid`: a
// folder only that account and root can write. Empty where objects are named
// without files (Windows).
std::wstring channelFolder(unsigned uid);
// Where a writer running as root leaves the tickets of every account's
// channel: a folder of root's that no other account can make first. Empty
// where objects are named without files (Windows).
std::wstring rootChannelFolder();

} // namespace zev::native

#ifdef _WIN32
namespace zev::native {

// The rights of the objects an elevated process makes for the user it runs
// as: that user owns them and, with SYSTEM and the administrators, alone has
// access; the label is medium integrity, so that the user's unelevated
// programs may also write them (an elevated token's default would label them
// high and give them to the administrators). When another user asked for the
// run (setRequestingAccount), the administrators own them and that user gets
// `requesterRights` (what reading the object takes).
class ObjectSecurity
{
public:
    explicit ObjectSecurity(unsigned long requesterRights = 0);
    ~ObjectSecurity();
    ObjectSecurity(const ObjectSecurity &) = delete;
    ObjectSecurity &operator=(const ObjectSecurity &) = delete;
    // A SECURITY_DESCRIPTOR, or nullptr when it could not be built.
    void *descriptor() const { return descriptor_; }

private:
    void *descriptor_ = nullptr;
};

// Whether the kernel object behind `handle` (opened with READ_CONTROL) is
// owned by this process's user, SYSTEM or the administrators.
bool ownedByUserOrSystem(void *handle);

} // namespace zev::native
#endif
