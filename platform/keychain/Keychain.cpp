/*
 * Holds the process-wide keychain and the offset of the clock that callers time it with; the
 * file-backed store is made on first use, and the clock can be shifted without sleeping.
 */
#include "platform/keychain/Keychain.h"

#include <atomic>
#include <mutex>

#include "platform/keychain/FileKeychain.h"

namespace lumaris::platform::keychain {
namespace {

struct CurrentState {
    std::mutex mutex;
    std::shared_ptr<Keychain> keychain;
};

CurrentState& State() {
    // Never deleted, so it stays usable while other statics are destroyed at exit.
    static auto* state = new CurrentState;
    return *state;
}

std::atomic<int64_t> gClockOffsetNs{0};

}  // namespace

std::shared_ptr<Keychain> Current() {
    auto& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Also runs after SetCurrent(nullptr), which is how null brings the file-backed store back.
    if (!state.keychain) state.keychain = std::make_shared<FileKeychain>();
    return state.keychain;
}

void SetCurrent(std::shared_ptr<Keychain> keychain) {
    auto& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.keychain = std::move(keychain);
}

std::chrono::steady_clock::time_point SteadyNow() {
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(gClockOffsetNs.load());
}

void AdvanceSteadyClock(std::chrono::nanoseconds by) {
    gClockOffsetNs.fetch_add(by.count());
}

}  // namespace lumaris::platform::keychain
