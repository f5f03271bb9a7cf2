/*
 * Gives a thread two names: the full one in thread-local storage, and one cut to the kernel's
 * limit. Reading prefers the full one and falls back to the kernel's.
 */
#include "platform/threads/ThreadName.h"

#include <pthread.h>

#include <optional>

namespace lumaris::platform {
namespace {

thread_local std::optional<std::string> tFullName;

bool IsContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::string KernelThreadNameOf(const std::string& name) {
    if (name.size() <= kKernelThreadNameLimit) return name;
    size_t cut = kKernelThreadNameLimit;
    // name[cut] is the first byte left out. While it continues a character, the cut moves back to
    // where that character starts.
    while (cut > 0 && IsContinuationByte(name[cut]))
        --cut;
    return name.substr(0, cut);
}

bool SetCurrentThreadName(const std::string& name) {
    tFullName = name;
    return pthread_setname_np(pthread_self(), KernelThreadNameOf(name).c_str()) == 0;
}

std::string KernelThreadName() {
    char buffer[kKernelThreadNameLimit + 1] = {};
    if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
    return buffer;
}

std::string CurrentThreadName() {
    if (tFullName) return *tFullName;
    return KernelThreadName();
}

}  // namespace lumaris::platform
