/*
 * Checks how log settings are read from JSON and written back to a file. Table documents go
 * through Parse into LogControl::Deserialize, and ExpectFields compares the getters, gathered by
 * Of into a Fields value, with the wanted row. A second test saves settings under a name, compares
 * the exact text of the file and reads it back. Both tests set up a LogScope first, since it
 * supplies the log folder they look into.
 */
#include <gtest/gtest.h>
#include <json/reader.h>

#include <filesystem>
#include <memory>

#include "signin/platform/LogControl.h"
#include "signin/platform/tests/LogScope.h"

using orvex::zol::internal::LogControl;
using orvex::zol::internal::SaveLogControl;
using signin_tests::LinesWith;
using signin_tests::LogScope;

namespace {

// A parse failure is reported with the text but does not stop the test, so the caller goes on with
// whatever the reader left in doc.
Json::Value Parse(const std::string& text) {
    Json::Value doc;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &doc, &errors)) << text;
    return doc;
}

struct Fields {
    int32_t level;
    std::string levelName;
    uint64_t minSize;
    uint64_t maxSize;
    uint64_t interval;
    bool onStart;
    bool onError;
};

Fields Of(const LogControl& c) {
    return {c.GetLogLevel(),          c.GetLevelName(),      c.GetMinFileUploadSize(),
            c.GetMaxFileUploadSize(), c.GetUploadInterval(), c.GetUploadOnSessionStart(),
            c.GetUploadOnError()};
}

void ExpectFields(const LogControl& control, const Fields& want, const std::string& what) {
    Fields got = Of(control);
    EXPECT_EQ(got.level, want.level) << what;
    EXPECT_EQ(got.levelName, want.levelName) << what;
    EXPECT_EQ(got.minSize, want.minSize) << what;
    EXPECT_EQ(got.maxSize, want.maxSize) << what;
    EXPECT_EQ(got.interval, want.interval) << what;
    EXPECT_EQ(got.onStart, want.onStart) << what;
    EXPECT_EQ(got.onError, want.onError) << what;
}

}  // namespace

TEST(LogControl, Deserialize) {
    struct Case {
        std::string doc;
        Fields want;
    };
    // A field the document leaves out keeps its default, as the {} row lists them. The level name
    // is kept as given even where the number stays 30, as with 20 and "error". In the row with
    // minFileUploadSize -1 the name "error" is kept but uploadOnError stays true: reading ends at
    // the bad value, and what was read before it stays.
    const Case cases[] = {
        {"{}", {30, "INFO", 500, 1000, 86400000, true, true}},
        {R"({"level": "warn"})", {40, "warn", 500, 1000, 86400000, true, true}},
        {R"({"level": 20})", {30, "20", 500, 1000, 86400000, true, true}},
        {R"({"level": "All"})", {0, "All", 500, 1000, 86400000, true, true}},
        {R"({"level": "trace", "minFileUploadSize": 1, "maxFileUploadSize": 2, "uploadInterval": 3,
             "uploadOnSessionStart": false, "uploadOnError": false})",
         {10, "trace", 1, 2, 3, false, false}},
        {R"({"level": "error", "minFileUploadSize": -1, "uploadOnError": false})",
         {30, "error", 500, 1000, 86400000, true, true}},
        {R"({"uploadOnSessionStart": "no"})", {30, "INFO", 500, 1000, 86400000, true, true}},
        {R"(["level"])", {30, "INFO", 500, 1000, 86400000, true, true}},
    };
    // One scope serves the whole table, so the log gathers the lines of all rows for the count at
    // the end.
    LogScope scope;
    for (const auto& c : cases) {
        LogControl control;
        control.Deserialize(Parse(c.doc));
        ExpectFields(control, c.want, c.doc);
    }
    // The three documents of a wrong type each wrote one line, without the exception's text.
    auto errors = LinesWith(scope.DefaultLog(), "Exception thrown in");
    ASSERT_EQ(errors.size(), 3u);
    for (const auto& line : errors)
        EXPECT_TRUE(
            line.ends_with("Component=zol-lib_LogControl Description=\"Exception thrown in Deserialize\""))
            << line;
}

TEST(LogControl, SavedDocumentReadsBackEqual) {
    LogScope scope;
    LogControl control;
    control.Deserialize(Parse(R"({"level": "Debug", "minFileUploadSize": 7, "maxFileUploadSize": 9000,
                                  "uploadInterval": 60000, "uploadOnSessionStart": false})"));
    SaveLogControl("LumarisInstaller2.1", control);
    const std::string path = scope.LogFolder() + "/ZOLClient_LumarisInstaller2.1.zollogcontrolconfig";
    std::string text = lumaris::testing::ReadFile(path);
    // Keys come in alphabetical order with tab indents and no newline at the end. The document had
    // no uploadOnError, so its default, true, is written.
    EXPECT_EQ(
        text,
        "{\n\t\"level\" : \"Debug\",\n\t\"maxFileUploadSize\" : 9000,\n\t\"minFileUploadSize\" : 7,\n"
        "\t\"uploadInterval\" : 60000,\n\t\"uploadOnError\" : true,\n\t\"uploadOnSessionStart\" : false\n}");
    LogControl back;
    back.Deserialize(Parse(text));
    ExpectFields(back, Of(control), "read back");

    // An empty name must not leave a file with a bare ZOLClient_ prefix.
    SaveLogControl("", control);
    EXPECT_FALSE(std::filesystem::exists(scope.LogFolder() + "/ZOLClient_.zollogcontrolconfig"));
}
