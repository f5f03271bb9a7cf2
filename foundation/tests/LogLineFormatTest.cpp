/*
 * Checks the text of a log line and of the header block. Most line tests call FormatLine or
 * FormatTimestamp on a target that has no file, then split the result with Fields or compare it
 * whole. The tests of format arguments go through Log on a KeptLines target, which collects the
 * lines in memory. One header test writes a real file and reads it back. A ProfileScope is set up
 * before each target, and where a test needs a certain OS version, architecture or language it
 * hands it to that profile.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <regex>
#include <string>

#include "foundation/LogTargetDefault.h"
#include "foundation/tests/LogTestSupport.h"
#include "testing/support/ProfileScope.h"

using logtest::Fields;
using lumaris::testing::ProfileScope;
using lumaris::testing::WriteFile;

namespace {

// Builds the expected stamp through the local time zone and the locale's "%x %X", so the
// comparison holds in whatever zone the test runs.
std::string LocalStamp(time_t seconds) {
    struct tm tm {};
    localtime_r(&seconds, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%x %X", &tm);
    return buf;
}

// Formats one line without opening a file. The separators give eleven fields: stamp 0, level 1,
// the five texts and the null one in 2 to 7, thread id 8, user id 9, message 10. The null argument
// is field 6 and must come out empty, not shift the later fields. A time of 0 stands for now.
std::string Format(oobe::LogTargetDefault& target, int32_t level, const std::string& message,
                   int64_t time = 0) {
    std::string line;
    target.FormatLine(time, level, "", "Setup", "YVMB", "ApplicationContext", nullptr, "YVMB", message, line);
    return line;
}

}  // namespace

TEST(LogLineFormat, FieldsInOrderWithSeparators) {
    ProfileScope profile;
    oobe::LogTargetDefault target("Format");
    const int64_t seconds = 1700000000;
    // The time goes in as milliseconds: 1700000000042 splits into the second 1700000000 and the
    // ":042" at the end of the stamp.
    std::string line = Format(target, 20, "Starting workflow", seconds * 1000 + 42);
    const std::string expected =
        LocalStamp(seconds) + ":042 | [DEBUG] |  | Setup | YVMB | ApplicationContext |  | YVMB | " +
        std::to_string(gettid()) + " | " + std::to_string(geteuid()) + " | Starting workflow";
    EXPECT_EQ(line, expected);
    // The first 21 characters are the whole stamp: 8 for the date, a space, 8 for the time and 4
    // for ":042". The digits are checked here because LocalStamp would follow a change of locale
    // along with the code.
    EXPECT_TRUE(std::regex_match(line.substr(0, 21), std::regex(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d:042)")))
        << line;
    // The time of the last line is kept in whole seconds, with the 42 ms dropped.
    EXPECT_EQ(target.LastLineTime(), seconds);
}

TEST(LogLineFormat, MillisecondsArePaddedAndNowIsUsedForZero) {
    ProfileScope profile;
    oobe::LogTargetDefault target("Format");
    std::string stamp;
    // 7 ms must give ":007"; without the padding it could not be told from 70 or 700 ms by its
    // place in the line.
    target.FormatTimestamp(1700000000LL * 1000 + 7, stamp);
    EXPECT_EQ(stamp, LocalStamp(1700000000) + ":007");
    // Taken before the call, so it is a lower bound for the second the target uses; the 60 s above
    // it leave room for a slow machine.
    const int64_t before = time(nullptr);
    target.FormatTimestamp(0, stamp);
    EXPECT_GE(target.LastLineTime(), before);
    EXPECT_LE(target.LastLineTime(), before + 60);
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d:\d{3})"))) << stamp;
}

TEST(LogLineFormat, LevelNames) {
    // A name belongs to one exact number, not to a range: 35 lies between INFO and WARN and is
    // still "ALL", as are 0 and -1.
    const std::pair<int32_t, const char*> rows[] = {{10, "TRACE"}, {20, "DEBUG"}, {30, "INFO"}, {40, "WARN"},
                                                    {50, "ERROR"}, {60, "FATAL"}, {70, "NONE"}, {35, "ALL"},
                                                    {0, "ALL"},    {-1, "ALL"}};
    for (const auto& [level, name] : rows)
        EXPECT_STREQ(oobe::LogTargetDefault::LevelName(level), name) << level;
}

TEST(LogLineFormat, RedactionAndMasking) {
    ProfileScope profile;
    oobe::LogTargetDefault target("Format");
    struct Row {
        const char* name;
        std::string message;
        std::string level;
        std::string written;
    };
    // A token is recognised by "eyJ" with ".eyJ" somewhere after it; one of the two alone, or the
    // pair in the wrong order, leaves the message as it is. A token replaces the whole message,
    // while an element only has its content replaced by four asterisks, whatever its length. Tag
    // names match in any case and keep the case they had.
    const Row rows[] = {
        {"web token", "token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln", "WARN",
         "Found access/device token. Log skipped."},
        {"eyJ without later .eyJ", "value eyJhbGciOiJIUzI1NiJ9 only", "INFO",
         "value eyJhbGciOiJIUzI1NiJ9 only"},
        {".eyJ only before eyJ", "x.eyJ", "INFO", "x.eyJ"},
        {"proxy user and password", "<Proxy-User>bob</Proxy-User><password>s3cret</password>", "INFO",
         "<Proxy-User>****</Proxy-User><password>****</password>"},
        {"tag case is kept", "<PassWord>Abc</PASSWORD>", "INFO", "<PassWord>****</PASSWORD>"},
        {"empty element left alone", "<password></password>", "INFO", "<password></password>"},
        {"every element of a name", "<password>a</password> and <password>b</password>", "INFO",
         "<password>****</password> and <password>****</password>"},
        {"closing tag before opening tag", "</password>x<password>", "INFO", "</password>x<password>"},
        {"user and username", "<user>u1</user><username>n1</username><proxypass>p</proxypass>", "INFO",
         "<user>****</user><username>****</username><proxypass>****</proxypass>"},
        {"unrelated element", "<host>example</host>", "INFO", "<host>example</host>"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row goes in at level 30, so the WARN of the token row is set by FormatLine itself.
        auto fields = Fields(Format(target, 30, row.message));
        // The count is checked first because the indexes below would run past the end of a shorter
        // list.
        ASSERT_EQ(fields.size(), 11u);
        EXPECT_EQ(fields[1], "[" + row.level + "]");
        EXPECT_EQ(fields[10], row.written);
    }
}

TEST(LogLineFormat, MaskRangeKeepsTheOpeningTag) {
    std::string text = "<password>secret</password>";
    // The opening tag is 10 characters and "secret" is 6, so 0 and 16 span both and the last
    // argument, 10, is how much of the front survives. What follows position 16, the closing tag,
    // stays.
    oobe::LogTargetDefault::MaskRange(text, 0, 16, 10);
    EXPECT_EQ(text, "<password>****</password>");
}

TEST(LogLineFormat, ThreadIdOnlyFromTenSix) {
    // 10.5.0 and 10.6.0 sit on either side of the change. 13.4.0 shows that the whole version
    // counts, since its minor number 4 is below 6.
    const std::pair<const char*, bool> rows[] = {{"10.5.0", false}, {"10.6.0", true}, {"13.4.0", true}};
    for (const auto& [version, available] : rows) {
        SCOPED_TRACE(version);
        Json::Value extra;
        extra["osVersion"] = version;
        ProfileScope profile(extra);
        oobe::LogTargetDefault target("Format");
        auto fields = Fields(Format(target, 30, "m"));
        ASSERT_EQ(fields.size(), 11u);
        // Without a thread id the field is left empty but keeps its place, so the line still has
        // eleven fields.
        EXPECT_EQ(fields[8], available ? std::to_string(gettid()) : std::string());
    }
}

TEST(LogHeader, BuiltFromSystemFacts) {
    Json::Value extra;
    extra["osVersion"] = "12.6.1";
    extra["architecture"] = "i386";
    extra["preferredLanguages"] = Json::Value(Json::arrayValue);
    extra["preferredLanguages"].append("de-AT");
    ProfileScope profile(extra);
    {
        oobe::LogTargetDefault target("Header");
        const auto& entries = target.Header().entries;
        // No Info.plist has been written to the profile yet, and the entry is left out rather than
        // written with an empty value.
        EXPECT_EQ(entries.count("OQW Version: "), 0u);
        EXPECT_EQ(entries.at("OS Name: "), "Mac OS 12.6.1");
        EXPECT_EQ(entries.at("OS Version: "), "12.6.1");
        // The preferred language is de-AT, yet the header shows de_DE: the region given in the
        // profile does not reach it.
        EXPECT_EQ(entries.at("OS Locale: "), "de_DE");
        // i386 gives 32; the header test below, which sets no architecture, expects 64.
        EXPECT_EQ(entries.at("Bit: "), "32");
        EXPECT_EQ(target.Header().topLine, std::string(78, '*'));
        EXPECT_EQ(target.Header().bottomLine, std::string(78, '*'));
        // Making a target does not make its header due. The rotation tests show a rotation doing
        // that.
        EXPECT_FALSE(target.HeaderPending());
    }
    // The path lies below the profile's root, which stands in for the root of the file system.
    WriteFile(profile.Root() + "/Applications/Utilities/Orvex Lumaris/OQW/Lumaris.app/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleShortVersionString</key><string>7.1.0</string></dict></plist>\n");
    // A second target is made after the plist exists, and its header holds the entry the first one
    // lacked.
    oobe::LogTargetDefault target("Header");
    std::vector<std::string> labels;
    for (const auto& entry : target.Header().entries)
        labels.push_back(entry.first);
    // The entries come out sorted by label, not in the order they were added, and "OQW" goes
    // before "OS". The tests that look for a header line by its index rely on this.
    EXPECT_EQ(labels, (std::vector<std::string>{
                          "Bit: ", "OQW Version: ", "OS Locale: ", "OS Name: ", "OS Version: "}));
    EXPECT_EQ(target.Header().entries.at("OQW Version: "), "7.1.0");
}

TEST(LogHeader, WrittenOwnMergedOrGiven) {
    ProfileScope profile;
    const std::string folder = profile.Dir() + "/logs";
    lumaris::testing::MakeDirs(folder);
    oobe::LogTargetDefault target("Header");
    ASSERT_TRUE(target.Open("YVM.log", folder.c_str()));
    ASSERT_TRUE(target.Initialize());

    target.WriteHeader(30, "", "Setup", "YVMB", "Cls", nullptr, true);
    auto lines = logtest::ReadLines(target.GetPath());
    // One line for each entry, plus the top and the bottom line.
    ASSERT_EQ(lines.size(), 2 + target.Header().entries.size());
    EXPECT_EQ(logtest::Message(lines.front()), std::string(78, '*'));
    EXPECT_EQ(logtest::Message(lines[1]), "Bit: 64");
    EXPECT_EQ(logtest::Message(lines.back()), std::string(78, '*'));
    for (const auto& line : lines) {
        auto fields = Fields(line);
        EXPECT_EQ(fields[1], "[INFO]");
        EXPECT_EQ(fields[5], "Cls");
        EXPECT_EQ(fields[6], "");
    }

    // A merged record adds to the own header; its texts are written as they stand.
    oobe::LogHeaderInfo merged;
    // An empty top line in a merged record means no change: the own 78 asterisks are still there
    // after the merge.
    merged.topLine.clear();
    // The value holds a conversion on purpose. If a header text were used as a format, the %s
    // would be replaced or would read an argument that was not passed.
    merged.entries["Extra: "] = "100%s";
    merged.merge = true;
    target.WriteHeader(30, "", "Setup", "YVMB", "Cls", &merged, true);
    // The merge changes the target's own header, not just this one block, so the entry stays for
    // later headers.
    EXPECT_EQ(target.Header().entries.at("Extra: "), "100%s");
    EXPECT_EQ(target.Header().topLine, std::string(78, '*'));
    auto after = logtest::ReadLines(target.GetPath());
    // The file only grows, so the lines past the earlier count are the ones this call added.
    std::vector<std::string> added(after.begin() + lines.size(), after.end());
    ASSERT_EQ(added.size(), 2 + target.Header().entries.size());
    EXPECT_EQ(logtest::Message(added[1]), "Bit: 64");
    // "Extra: " sorts between "Bit: " and the labels that begin with O, which puts it third in the
    // block after the top line.
    EXPECT_EQ(logtest::Message(added[2]), "Extra: 100%s");

    // A record without merge is written alone and leaves the own header as it was.
    oobe::LogHeaderInfo given;
    given.topLine = "== top ==";
    given.bottomLine.clear();
    given.entries["Only: "] = "this";
    target.WriteHeader(30, "", "Setup", "YVMB", "Cls", &given, true);
    auto last = logtest::ReadLines(target.GetPath());
    std::vector<std::string> tail(last.begin() + after.size(), last.end());
    // The empty bottom line is not written at all, which leaves the top line and the single entry.
    ASSERT_EQ(tail.size(), 2u);
    EXPECT_EQ(logtest::Message(tail[0]), "== top ==");
    EXPECT_EQ(logtest::Message(tail[1]), "Only: this");
    EXPECT_EQ(target.Header().entries.count("Only: "), 0u);
    target.Close();
}

// The lines a target would write, kept.
class KeptLines : public oobe::LogTargetDefault {
public:
    using LogTargetDefault::LogTargetDefault;
    // Takes the place of the write to the file, so Log can run in full on a target that was never
    // opened.
    void WriteLine(const std::string& text) override { lines.push_back(text); }
    std::vector<std::string> lines;
};

// The message of the line the target writes for format and its arguments.
std::string Logged(KeptLines& target, const char* format, ...) {
    // Log takes a pointer to the argument list, so the list is started and ended here, around the
    // call.
    va_list args;
    va_start(args, format);
    target.Log(30, "", "Setup", "YVMB", "ApplicationContext", nullptr, "YVMB", format, &args, 0, false);
    va_end(args);
    // Lines pile up over the calls on one target, so the newest is the last. With nothing written
    // the result is empty and the comparison fails instead of reading past the list.
    return target.lines.empty() ? std::string() : logtest::Message(target.lines.back());
}

// The format is the program's own text and is written as it stands, line feeds and all (the engine
// log's End banner, a document's last line feed, a response's lines); what %s brings in, a name that
// holds a newline or a right-to-left mark, is shown on one line, read in its order, and a name in
// another script stays as it is.
TEST(LogLineFormat, OwnTextAsWrittenWhatComesInOnOneLineTable) {
    ProfileScope profile;
    KeptLines target("Format");
    const struct {
        const char* format;
        const char* in;  // the one %s argument
        std::string written;
    } rows[] = {
        {"*******************End****************\n\n", "", "*******************End****************\n\n"},
        {"Sending error message to UI message: %s\n", "showErrorAlert data: {\"errorCode\":\"23\"}",
         "Sending error message to UI message: showErrorAlert data: {\"errorCode\":\"23\"}\n"},
        {"mounted path %s\n", "/Volumes/a\nb", "mounted path /Volumes/a\\nb\n"},
        {"Received HTTP response:\nURL = %s\nResponse code = 200\n", "https://h/a\nb",
         "Received HTTP response:\nURL = https://h/a\\nb\nResponse code = 200\n"},
        {"%s", "refused /srv/a\nb: a folder of root's", "refused /srv/a\\nb: a folder of root's"},
        {"%s", "refused /srv/a\u202Egnp.exe", "refused /srv/a\\u202egnp.exe"},
        {"%s", "copied /home/ren\u00E9/\u65E5\u672C", "copied /home/ren\u00E9/\u65E5\u672C"},
        {"%2$s%1$s", "a\nb", "a\\nb"},  // positional: the whole on one line
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.format);
        // The positional format names two arguments, so it gets an empty first one and the row's
        // text as the second. The first row's format has no conversion; printf rules let the extra
        // argument go unused.
        const std::string written = std::string(row.format).find("%2$") == 0
                                        ? Logged(target, row.format, "", row.in)
                                        : Logged(target, row.format, row.in);
        EXPECT_EQ(written, row.written);
    }
    // Every other conversion as printf writes it.
    char expected[128];
    // "%*d" takes two arguments, the width 3 and the value 9. If only one were consumed, the later
    // conversions would read the wrong arguments. The address of the buffer is used for %p because
    // both calls must print the same pointer.
    std::snprintf(expected, sizeof expected, "%5d|%-4s|%c|%.2f|%lu|%%|%*d|%llx|%p", 42, "ab", 'z', 3.14159,
                  7ul, 3, 9, 255ull, static_cast<void*>(expected));
    EXPECT_EQ(Logged(target, "%5d|%-4s|%c|%.2f|%lu|%%|%*d|%llx|%p", 42, "ab", 'z', 3.14159, 7ul, 3, 9, 255ull,
                     static_cast<void*>(expected)),
              expected);
}
