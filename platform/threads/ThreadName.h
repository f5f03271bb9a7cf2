#pragma once
// Names of the calling thread. Linux keeps at most 15 bytes of a thread's name: the kernel gets the
// name cut there, and the full name is kept for the thread so that logs and callers see all of it.
#include <cstddef>
#include <string>

namespace lumaris::platform {

constexpr size_t kKernelThreadNameLimit = 15;

// Names the calling thread. The kernel gets at most the first 15 bytes (never half a UTF-8
// character). False when the kernel refuses the name; the full name is kept either way.
bool SetCurrentThreadName(const std::string& name);

// The full name given to the calling thread by SetCurrentThreadName, else the kernel's name
// (for a new thread, the name it inherited).
std::string CurrentThreadName();

// The kernel's name of the calling thread (at most 15 bytes).
std::string KernelThreadName();

// The first bytes of name that fit the kernel's limit, cut at a character boundary.
std::string KernelThreadNameOf(const std::string& name);

}  // namespace lumaris::platform
