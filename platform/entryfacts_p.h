#pragma once

#include <cstdint>

// What the file primitive says of an entry and gives a new one; the same
// records on both sides of the platform layer.
namespace zev::native {

struct FileFacts
{
    bool regular = false;
    bool directory = false;
    bool executable = false; // any execute bit (POSIX); always false on Windows
    unsigned owner = 0;      // POSIX uid; 0 on Windows
    unsigned group = 0;
    unsigned links = 0;
    std::int64_t size = 0;
    // Which file this is: POSIX device and inode, Windows volume serial
    // number and file index. Two entries with the same pair are one file,
    // whatever names lead to it.
    std::uint64_t device = 0;
    std::uint64_t fileId = 0;

    bool sameFileAs(const FileFacts &other) const
    {
        return device == other.device && fileId == other.fileId;
    }
};

// What a new file or directory gets: decided by the tool, never carried
// over from a staged file. Owners apply on POSIX only; on Windows new
// entries inherit the folder's access list.
struct NewEntryRights
{
    unsigned fileMode = 0644;
    unsigned executableMode = 0755;
    unsigned directoryMode = 0755;
    bool setOwner = false;
    unsigned owner = 0;
    unsigned group = 0;
};

} // namespace zev::native
