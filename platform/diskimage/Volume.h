#pragma once
// The volume an image carries (ImageFile.h), served by squashfuse at a mount point.
//
// Whom it is served to and read as (the reader) is decided by VolumeReaderOf alone. As root the
// volume is mounted over /dev/fuse (made detached with fsmount, then moved onto the mount point held
// open), read-only, nosuid and nodev, for the reader only
// (no allow_other: the kernel refuses every other user, root included), and its server runs as the
// reader with the reader's ids and groups, no root capability (unless the reader is root) and a
// fresh environment, handed only the image's and the FUSE connection's descriptors. Without root
// the server runs as this user and mounts through fusermount3; a machine whose /dev/fuse this user
// cannot open refuses the attach.
//
// Every volume is tied to its requester (the process that ran the attach): a keeper process, in a
// session of its own and not the requester's child, is the server's parent and waits on both. When
// the requester ends (even killed) the keeper ends the volume's requests (as root it aborts the FUSE
// connection, so that one the server read and holds ends too), unmounts, kills the server and drops
// the record; when the server ends it does the same. Nothing stays mounted after the requester. The
// keeper keeps no descriptor of the connection once the server has it. No wait of attach's, detach's
// or the keeper's is unbounded.
//
// A volume is known by its identity (recorded at attach), never by its mount point's path: the
// kernel's id of its mount and the volume's device, which are given again to a later mount once it
// is gone, with the mount's never-reused id. It is unmounted wherever the mount table shows it now,
// and only once the folder opened there is that very mount's root, so a move of its folder or of a
// folder above it leaves nothing mounted; its connection is aborted only while that root is held
// open. A later volume with a gone one's numbers is never taken down or aborted for it. Where the
// kernel tells no never-reused id, the keeper holds its volume's mount while it lives (its numbers
// then go to no other) and others act on the volume only while that keeper lives.
#include <sys/types.h>

#include <functional>
#include <string>

#include "platform/diskimage/ImageFile.h"
#include "platform/diskimage/ImageRegistry.h"
#include "platform/homefiles/HomeFiles.h"

namespace lumaris::platform::diskimage {

// The reader of the open image file's volume: the file's owner when that is not root (a person's
// image is never served to root, wherever it lies); root only for root's own image with no second link
// that neither group nor others may write (else refused). The reader's group is the primary group
// of the user database's entry (for the profile's console user without one, the profile's). False
// (error says why) when the file is not a regular file, is refused, or its owner has no entry.
bool VolumeReaderOf(int imageFd, homefiles::Owner& reader, std::string& error);

// How long attach waits for a volume's server to answer (a stat of the mount root as the reader).
constexpr int kVolumeAnswerBoundMs = 20000;

// Mounts the volume of the open image (imageFd, the one descriptor attach reads; imagePath is only
// recorded) at mountPoint and records it (ImageRegistry). The mount point must be an existing
// folder reached without a link that is not root's or this user's, and this user's own (root's, for
// root). The server reads the image only through the descriptor (/dev/fd/<n>). The requester is this
// process's parent. Returns once the volume answered as the reader within kVolumeAnswerBoundMs. Past
// it the volume's requests are ended as the keeper ends them (the stat's child may be stuck on one
// its server read), the child is killed and collected within a bound, and the attach fails. On any
// failure nothing is left mounted, running or recorded. error says why: that the volume did not
// answer within the bound only when the bound passed; a mount folder moved away while it was held
// (the volume mounted on it where it went), one removed (nothing mounted), or anything else at the
// mount point than the volume's root, as such, at once.
bool AttachVolume(int imageFd, const std::string& imagePath, const std::string& mountPoint,
                  const VolumeLocation& where, AttachedImage& attached, std::string& error);

// Takes down a mounted volume whose record DetachImage removed: unmounts it by its identity,
// wherever it is mounted now (as root umount2 through the descriptor of its root, else fusermount3
// -u of the mount point just checked), then waits (bounded) for its server's end, killing it past
// the bound. The recorded server pid names the server only while the volume is mounted (its keeper
// collects the server once the volume is gone): for a volume already gone no process is signalled.
bool TakeDownVolume(const AttachedImage& image, std::string& error);

// Aborts a hung volume so that every read blocked on it, and every later one, fails at once
// (ENOTCONN). device: st_dev of a file on the volume. As root it writes "1" to the FUSE connection's
// /sys/fs/fuse/connections/<(major << 20) | minor>/abort (through a private mount of fusectl when the
// system has none, in a short child that holds none of this process's descriptors and is waited for
// within a bound, killed past it); otherwise it kills the server of the recorded volume with that
// device that is still mounted (a gone volume's server pid may name another process by then).
// The volume stays mounted, dead, until it is detached. False (error set) when neither can be done.
bool AbortVolume(dev_t device, std::string& error);

namespace testhooks {
// Runs in AttachVolume once the mount point is held, before anything is mounted on it (mountedAt: its
// path as the kernel showed it then). Empty removes it.
void SetAfterMountPointHeld(std::function<void(const std::string& mountedAt)> hook);
}  // namespace testhooks

}  // namespace lumaris::platform::diskimage
