#pragma once

#include "signedindex.h"

struct ExpectedDigests;
struct ToolContext;
struct UpdateList;

// With public keys built in, the tool installs only what the vendor signed:
// the update list and the staged files are the user's and may have changed
// since the download, the signed documents the updater kept in the staging
// directory are not. Without keys both checks pass and change nothing.

// The signed file index must carry a valid signature, give the list's
// release and name every listed file with the listed MD5; `signedFiles` then
// holds what it says of each listed file, which the copy step checks. False
// (with one log line) when it does not vouch for the list. Needs the staging
// directory open.
bool vouchForList(const ToolContext &context, const UpdateList &list,
                  signedindex::Digests &signedFiles);

// The digests the staged updater must have, from the signed manifest. False
// (with one log line) when the manifest is not signed or names no digest.
// Needs the staging directory open.
bool vouchForUpdater(const ToolContext &context, ExpectedDigests &expected);
