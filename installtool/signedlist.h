#pragma once

#include "release.h"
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
// `index` receives the index's bytes (without keys, the staged index when
// there is one), for the record of the install. Refused whatever the keys
// when the list is older than what the tool recorded as installed.
bool vouchForList(const ToolContext &context, const UpdateList &list,
                  signedindex::Digests &signedFiles, QByteArray &index);

// With keys built in: the signed manifest the updater staged last (it
// stages each one it fetches, so a halt published after the download is
// there) must not halt the list's release (rollout 0), and the manifest and
// the signed file index `index` must be of the channel the wallet's
// configuration names (stable when it names none). False, with one log
// line, otherwise. Needs the staging directory open.
bool vouchForStage(const ToolContext &context, const UpdateList &list, const QByteArray &index);

// The digests the staged updater must have, from the signed manifest, which
// `offered` receives. False (with one log line) when the manifest is not
// signed, names no digest or size, or offers the updater of a release older
// than the one installed or whose updater was installed last. Needs the
// staging directory open.
bool vouchForUpdater(const ToolContext &context, ExpectedDigests &expected,
                     ServerManifest &offered);
