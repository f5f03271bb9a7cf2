#pragma once
// Semaphore sets keyed by ftok(path, id) outlive a process that was killed while it had them open,
// and ftok keeps only 16 bits of the inode, so a new file can share its key with such a leftover.
#include <string>

namespace lumaris::testing {

// (Re)creates path with the given content until no semaphore set uses ftok(path, id); false when
// no such file could be made in a few tries.
bool WriteFileWithUnusedSemaphoreKey(const std::string& path, const std::string& content, int id);

}  // namespace lumaris::testing
