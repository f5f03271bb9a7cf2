#pragma once
// Parses "--key=value" and "--key" arguments into a map. The first occurrence of a key wins;
// keys are case-sensitive. Malformed arguments are logged (class tag "CommandLineParser") and dropped.
#include <map>
#include <string>

class CommandLineParser {
public:
    CommandLineParser();
    ~CommandLineParser();

    // argv[0] (the program) is skipped, as are "-psn..." arguments. False only when argc < 1.
    bool Parse(int argc, const char* const* argv);
    bool HasArgument(const std::string& key) const;
    // Assigns the value and returns true when the key is present; otherwise leaves value alone.
    bool GetValue(const std::string& key, std::string& value) const;

private:
    std::map<std::string, std::string> arguments_;
};
