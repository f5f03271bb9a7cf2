/*
 * Checks the text of formatted log lines through a capturing logger installed as the global one
 * for the length of a test. Lines reach it in three ways: from LogStream objects, from direct log
 * calls and from the VANTREL_LOG macro. Each test then compares the captured full lines or bare
 * messages.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/vantrel/CaptureLogger.h"
#include "vantrel/core/types/Log.h"
#include "vantrel/core/types/LogStream.h"

using lumaris::testing::ScopedCaptureLogger;
using vantrel::LogLevel;

namespace {

// Must use the same id and base as the logger, as the result is pasted into the expected line.
std::string ThreadHex() {
    std::ostringstream text;
    text << std::hex << ::gettid();
    return text.str();
}

}  // namespace

TEST(FormattedLogger, LineCarriesTimeThreadLevelModuleTextAndPlace) {
    ScopedCaptureLogger logger(LogLevel::trace);
    {
        // The stream is moved into trace, so "End" is logged once, when trace leaves the inner
        // block, and not by the temporary.
        vantrel::LogStream trace(std::move(vantrel::LogStream("api", LogLevel::info, "vantrel_online", "Api.cpp", 31)
                                           << "vantrel_online" << vantrel::LogStream::safeLogBegin));
    }
    const auto lines = logger->lines();
    ASSERT_EQ(lines.size(), 2u);
    const std::regex shape("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{6}Z: t=" + ThreadHex() +
                           ": info: api: Begin vantrel_online \\(vantrel_online\\.Api\\.cpp\\.31\\)");
    EXPECT_TRUE(std::regex_match(lines[0].line, shape)) << lines[0].line;
    EXPECT_EQ(lines[1].message, "End vantrel_online");
}

TEST(FormattedLogger, BothLogFormsAndEveryLevelName) {
    ScopedCaptureLogger logger(LogLevel::trace);
    // The last entry is a number outside the named levels, which must still give a line.
    const std::vector<std::pair<LogLevel, std::string>> levels = {
        {LogLevel::off, "off"},   {LogLevel::always, "always"}, {LogLevel::error, "error"},
        {LogLevel::warn, "warn"}, {LogLevel::info, "info"},     {LogLevel::debug, "debug"},
        {LogLevel::trace, "trace"}, {static_cast<LogLevel>(7), "unknown"},
    };
    for (const auto& [level, name] : levels) {
        logger->clear();
        logger->log(level, "fs", "exists", "FileSystem.cpp", 9, "n=%d s=%s", 5, "x");
        std::ostringstream text;
        text << "streamed " << 6;
        logger->log(level, "fs", "exists", "FileSystem.cpp", 10, text);
        // An empty text leaves two spaces in a row after the module.
        logger->log(level, "fs", "exists", "FileSystem.cpp", 11, "%s", "");
        const auto lines = logger->lines();
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_NE(lines[0].line.find(": " + name + ": fs: n=5 s=x (exists.FileSystem.cpp.9)"), std::string::npos)
            << lines[0].line;
        EXPECT_NE(lines[1].line.find(": " + name + ": fs: streamed 6 (exists.FileSystem.cpp.10)"), std::string::npos)
            << lines[1].line;
        EXPECT_NE(lines[2].line.find(": " + name + ": fs:  (exists.FileSystem.cpp.11)"), std::string::npos)
            << lines[2].line;
    }
}

TEST(FormattedLogger, LevelIsKeptAndReplaced) {
    ScopedCaptureLogger logger(LogLevel::warn);
    EXPECT_EQ(logger->getLevel(), LogLevel::warn);
    // The macro compares the level first: info is hidden at warn and appears once the level is
    // info.
    VANTREL_LOG(info, "log", "hidden");
    logger->setLevel(LogLevel::info);
    EXPECT_EQ(logger->getLevel(), LogLevel::info);
    VANTREL_LOG(info, "log", "shown");
    EXPECT_EQ(logger->messages(), std::vector<std::string>{"shown"});
}
