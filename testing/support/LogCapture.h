#pragma once
// Captures what the foundation reports through its log hook while the scope lives.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace lumaris::testing {

struct CapturedLine {
    int32_t level;
    std::string module;
    std::string className;
    std::string message;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedLine> Lines() const;
    std::vector<CapturedLine> Take() const { return Lines(); }
    // Lines whose message equals text exactly.
    std::vector<CapturedLine> WithText(const std::string& text) const;
    // True when some line's message equals text exactly.
    bool Has(const std::string& text) const;
    void Clear();
};

}  // namespace lumaris::testing
