#pragma once
// Small helpers over System V semaphore sets, shared by the cross-process lock classes.
#include <sys/types.h>

#include <string>

namespace OOBEUtils::sysv {

// semop of one operation on one semaphore; an interrupted wait is resumed.
bool SemOp(int semId, unsigned short num, short delta, short flags);
// The semaphore's value, or -1.
int GetValue(int semId, unsigned short num);
bool SetValue(int semId, unsigned short num, int value);
bool Remove(int semId);

// The system temporary folder ("/tmp" under the profile's system root) that lock keys are made
// from; made (sticky, writable by all) when a profile's root lacks it.
std::string LockKeyFolder();
// The same folder, never made.
std::string LockKeyFolderPath();

}  // namespace OOBEUtils::sysv
