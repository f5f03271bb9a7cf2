/*
 * Feeds argument lists to CommandLineParser and checks what comes back: the result of Parse, the
 * keys and values it stored, and the lines it logged. A malformed or repeated argument is logged
 * at level 50 and passed over while Parse still returns true; a count of zero is the case that
 * makes it return false. Where a test looks at the log, the UtilLogCapture is made before the
 * parser runs, so that the parser's lines land in it.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/CommandLineParser.h"
#include "foundation/tests/UtilLogCapture.h"

namespace {

using lumaris::testing::CapturedLine;
using lumaris::testing::UtilLogCapture;

const char kNoDashes[] = "The \"--\" is not there for the argument. Every argument should have \"--\"";

// The pointers borrow the strings in args, so they hold only for this call. No null follows the
// last one: the parser has to stop at the count.
bool Parse(CommandLineParser& parser, const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    for (const std::string& arg : args)
        argv.push_back(arg.c_str());
    return parser.Parse(static_cast<int>(argv.size()), argv.data());
}

// Keeps the level 50 lines; the ordinary ones, at 20 and 30 in LogsEachStep, are dropped.
std::vector<std::string> ErrorTexts(UtilLogCapture& log) {
    std::vector<std::string> texts;
    for (const CapturedLine& line : log.Take()) {
        if (line.level == 50) texts.push_back(line.text);
    }
    return texts;
}

struct ParseCase {
    std::vector<std::string> args;  // after the program name
    std::map<std::string, std::string> expected;
    std::vector<std::string> errors;
};

TEST(CommandLineParserTest, CaseTable) {
    // Only the first '=' splits, so --a=b=c gives a the value b=c. Where a key comes twice the
    // first value stays: --mode=silent then --mode=ui leaves silent and logs one error.
    const ParseCase cases[] = {
        {{}, {}, {}},
        {{"--a=b=c"}, {{"a", "b=c"}}, {}},
        {{"--flag"}, {{"flag", ""}}, {}},
        {{"--empty="}, {{"empty", ""}}, {}},
        {{"-mode=silent"}, {}, {kNoDashes}},
        {{"mode=silent"}, {}, {kNoDashes}},
        {{"--=value"}, {}, {"The argument key is empty for --=value"}},
        {{"--"}, {}, {"The argument key is empty for --"}},
        {{"--mode=silent", "--mode=ui"}, {{"mode", "silent"}}, {"The argument mode already sepecified"}},
        {{"--flag", "--flag=x"}, {{"flag", ""}}, {"The argument flag already sepecified"}},
        {{"-psn_0_123456"}, {}, {}},
        {{"-psn"}, {}, {}},
        {{"--Mode=A", "--mode=b"}, {{"Mode", "A"}, {"mode", "b"}}, {}},
        {{"--pipename=ABC", "bad", "--locale=fr_FR"},
         {{"pipename", "ABC"}, {"locale", "fr_FR"}},
         {kNoDashes}},
        {{"--url=https://h/p?a=1&b=2"}, {{"url", "https://h/p?a=1&b=2"}}, {}},
    };
    for (const auto& c : cases) {
        UtilLogCapture log;
        CommandLineParser parser;
        std::vector<std::string> args = {"/Applications/Install.app/Contents/MacOS/Install"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(Parse(parser, args));

        const std::string label = ::testing::PrintToString(c.args);
        for (const auto& [key, value] : c.expected) {
            EXPECT_TRUE(parser.HasArgument(key)) << label << " " << key;
            // A start value no row expects, so a GetValue that returns true without writing the
            // empty value of --flag would show.
            std::string out = "untouched";
            EXPECT_TRUE(parser.GetValue(key, out)) << label;
            EXPECT_EQ(out, value) << label << " " << key;
        }
        // Nothing beyond the expected keys: the arguments' own spellings must not answer.
        for (const std::string& arg : c.args) {
            // For --a=b=c the probes are a=b=c, a, mode and psn once a leading -- is cut, and only
            // a may answer. Without an '=', find gives npos and substr keeps the whole argument.
            for (const std::string& probe :
                 {arg, arg.substr(0, arg.find('=')), std::string("mode"), std::string("psn")}) {
                const std::string key = probe.rfind("--", 0) == 0 ? probe.substr(2) : probe;
                EXPECT_EQ(parser.HasArgument(key), c.expected.count(key) != 0) << label << " " << key;
            }
        }
        EXPECT_EQ(ErrorTexts(log), c.errors) << label;
    }
}

TEST(CommandLineParserTest, LogsEachStep) {
    UtilLogCapture log;
    CommandLineParser parser;
    ASSERT_TRUE(Parse(parser, {"/app/Install", "--a=1", "-psn_0_1"}));
    const auto lines = log.Take();
    // Three arguments give four lines: the count, the program name, then one for each argument
    // after it, the ignored -psn one included.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, "Parsing the command line provided. Number of command line arguments is 3");
    EXPECT_EQ(lines[0].level, 30);
    EXPECT_EQ(
        lines[1].text,
        "First command line argument is /app/Install, Assuming the first argument to be executable address "
        "ignoring it.");
    EXPECT_EQ(lines[1].level, 20);
    EXPECT_EQ(lines[2].text, "Argument specified is --a=1");
    EXPECT_EQ(lines[3].text, "Argument specified is -psn_0_1");
    for (const auto& line : lines) {
        EXPECT_EQ(line.module, "OOBEUtils");
        EXPECT_EQ(line.className, "CommandLineParser");
    }
    EXPECT_EQ(lines[2].level, 20);
}

TEST(CommandLineParserTest, ZeroCountFails) {
    UtilLogCapture log;
    CommandLineParser parser;
    const char* argv[] = {nullptr};
    EXPECT_FALSE(parser.Parse(0, argv));
    EXPECT_EQ(ErrorTexts(log),
              std::vector<std::string>{
                  "Argument count is zero. There should be at least one i.e. name of application."});
    EXPECT_FALSE(parser.HasArgument(""));
}

TEST(CommandLineParserTest, MissingKeyLeavesValueAlone) {
    CommandLineParser parser;
    ASSERT_TRUE(Parse(parser, {"prog", "--present=1"}));
    std::string out = "untouched";
    EXPECT_FALSE(parser.GetValue("absent", out));
    EXPECT_EQ(out, "untouched");
    EXPECT_FALSE(parser.HasArgument("absent"));
    EXPECT_FALSE(parser.HasArgument("Present"));
}

TEST(CommandLineParserTest, AcceptsMainsArgv) {
    char prog[] = "prog";
    char arg[] = "--mode=silent";
    // The char* elements have no const, so the test also checks at compile time that main's own
    // argv is accepted without a cast. The count of 2 leaves out the closing null.
    char* argv[] = {prog, arg, nullptr};
    CommandLineParser parser;
    ASSERT_TRUE(parser.Parse(2, argv));
    std::string mode;
    EXPECT_TRUE(parser.GetValue("mode", mode));
    EXPECT_EQ(mode, "silent");
}

}  // namespace
