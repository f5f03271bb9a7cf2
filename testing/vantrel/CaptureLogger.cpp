/*
 * Stores each SDK log line in a list under a mutex and wakes the threads waiting for more. The
 * searching methods work on a copy from lines(), so they hold no lock while comparing.
 * ScopedCaptureLogger gives the logger to the SDK and keeps only a plain pointer for the test to
 * use.
 */
#include "testing/vantrel/CaptureLogger.h"

#include "testing/support/Wait.h"

#include <memory>

namespace lumaris::testing {

// For module "net", "I: net: up (2) (a.cc:7)" gives "up (2)": the marker is found at 1, the text
// starts at 8 and the last " (" is at 14. A line without both marks is returned whole.
std::string MessageOf(const std::string& line, const std::string& module) {
    const std::string marker = ": " + module + ": ";
    const size_t start = line.find(marker);
    const size_t end = line.rfind(" (");
    if (start == std::string::npos || end == std::string::npos || end < start + marker.size()) return line;
    return line.substr(start + marker.size(), end - start - marker.size());
}

void CaptureLogger::write(vantrel::LogLevel level, const char* module, const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({level, module, line, MessageOf(line, module)});
    changed_.notify_all();
}

std::vector<SdkLine> CaptureLogger::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::vector<std::string> CaptureLogger::messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines())
        out.push_back(line.message);
    return out;
}

std::vector<std::string> CaptureLogger::messagesStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& line : lines())
        if (line.message.rfind(prefix, 0) == 0) out.push_back(line.message);
    return out;
}

bool CaptureLogger::has(const std::string& message) const {
    for (const auto& line : lines())
        if (line.message == message) return true;
    return false;
}

bool CaptureLogger::waitForLines(size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return lines_.size() >= count; });
}

void CaptureLogger::waitForLines(size_t count) const {
    if (!waitForLines(count, kWaitBound)) throw WaitTimeout(std::to_string(count) + " SDK log lines", kWaitBound);
}

void CaptureLogger::waitForMessage(const std::string& prefix, size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    for (;;) {
        // Counted before the search: a line that arrives between the search and the wait already
        // makes up seen + 1, so the wait returns at once instead of missing it.
        const size_t seen = lines().size();
        if (messagesStartingWith(prefix).size() >= n) return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // All rounds share one deadline, so a stream of unrelated lines cannot prolong the wait.
        if (left.count() <= 0 || !waitForLines(seen + 1, left)) {
            if (messagesStartingWith(prefix).size() >= n) return;
            throw WaitTimeout(std::to_string(n) + " SDK log line(s) starting with \"" + prefix + "\"", kWaitBound);
        }
    }
}

void CaptureLogger::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

ScopedCaptureLogger::ScopedCaptureLogger(vantrel::LogLevel level) {
    auto logger = std::make_unique<CaptureLogger>(level);
    // Taken before the move, which leaves the unique_ptr empty.
    logger_ = logger.get();
    vantrel::setLogger(std::move(logger));
    // Drops anything written during installation, so the scope starts with an empty list.
    logger_->clear();
}

ScopedCaptureLogger::~ScopedCaptureLogger() {
    vantrel::stopLogger();
}

}  // namespace lumaris::testing
