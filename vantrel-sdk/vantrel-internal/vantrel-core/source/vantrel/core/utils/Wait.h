#pragma once
#include <functional>
#include <string>

namespace vantrel::utils {

// Polls the condition every millisecond until it holds, with no time-out. Logs "Begin wait for
// <description> to be complete" and its "End " line, and a progress line at the first poll and
// about once a minute after.
void waitFor(const std::string& description, const std::function<bool()>& condition);

}  // namespace vantrel::utils
