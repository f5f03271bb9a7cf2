// Runs the driver, zol_client telemetry, once per event class.
#include <gtest/gtest.h>
#include <json/value.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/json/ReadJson.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/RunProcess.h"

namespace {

// One client run, with its standard output split into parsed events and remaining lines. The exit
// code starts at -1, which no normal exit produces.
struct Output {
    int exitCode = -1;
    std::vector<Json::Value> events;
    std::vector<std::string> lines;  // everything that is not an event
    std::string err;
};

// Gives every test a fresh profile and reads the events from the client's standard output, so no
// server is needed.
class ZolClientTelemetry : public ::testing::Test {
protected:
    ZolClientTelemetry() {
        Json::Value extra(Json::objectValue);
        extra["processHome"] = profile_.Dir() + "/self";
        profile_.Update(extra);
        std::filesystem::create_directories(profile_.Home());
    }

    // Runs the client and sorts its output. An event is printed over several lines, from a line
    // that is just "{" to a line that is just "}". Braces of nested objects are indented or share
    // a line with other text, so they do not end it. A line such as "101 kind=3 count=2" outside
    // an event goes to lines.
    Output Run(const std::string& input, std::vector<std::string> options = {}) {
        // The pipeline returns the client's exit code, and the input passes through the
        // environment, so the JSON needs no shell quoting.
        std::vector<std::string> argv{"/bin/sh", "-c", "printf '%s' \"$ZOL_INPUT\" | \"$0\" \"$@\"",
                                      LUMARIS_ZOL_CLIENT, "telemetry"};
        argv.insert(argv.end(), options.begin(), options.end());
        auto result = lumaris::testing::RunProcess(argv, {{"ZOL_INPUT", input}});
        Output output;
        output.exitCode = result.exitCode;
        output.err = result.err;
        // Doubles as the parser's state: while it holds text, an event is open.
        std::string event;
        size_t start = 0;
        while (start < result.out.size()) {
            size_t end = result.out.find('\n', start);
            // A last line without a newline still counts. For "ab", end becomes 2 and start 3,
            // which ends the loop.
            if (end == std::string::npos) end = result.out.size();
            const std::string line = result.out.substr(start, end - start);
            start = end + 1;
            if (line == "{" || !event.empty()) {
                event += line + "\n";
                if (line == "}") {
                    Json::Value value;
                    EXPECT_TRUE(lumaris::platform::ReadJson(event, value)) << event;
                    // Added even if parsing failed, so a broken event is reported above without
                    // also shifting the indexes the tests use.
                    output.events.push_back(value);
                    event.clear();
                }
                continue;
            }
            output.lines.push_back(line);
        }
        // Text left here means the output stopped in the middle of an event.
        EXPECT_TRUE(event.empty()) << "unfinished event: " << event;
        return output;
    }

    // Returns an empty string when there is no log. A test that expects some text to be absent
    // should therefore first find a text that is present.
    std::string LogText() const {
        std::string text;
        const std::string path = profile_.Home() + "/Library/Logs/ZOL/ZOLClient_default.log";
        std::FILE* file = std::fopen(path.c_str(), "r");
        if (!file) return text;
        char buffer[4096];
        // The buffer has no terminating null, so the number of bytes read is passed along.
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
        std::fclose(file);
        return text;
    }

    lumaris::testing::ProfileScope profile_;
};

// Four calls take three paths: the failed response and the summary each print an event, while the
// two successful responses are just counted.
TEST_F(ZolClientTelemetry, NetworkEventsAndCounts) {
    const Output out = Run(
        "SubmitZolNetworkIngestEventForTavResponse [101,\"c1\",\"openid,profile\",104,401,\"invalid_token\",-1004,"
        "\"/p\",\"ctx\",true]\n"
        "SubmitZolNetworkIngestEventForTavResponse [101,\"c1\",\"s\",0,200,\"\",0,\"/p\",\"\",false]\n"
        "SubmitZolNetworkIngestEventForTavResponse [101,\"c1\",\"s\",0,200,\"\",0,\"/p\",\"\",false]\n"
        "SubmitZolNetworkSummaryEvent [101,4]\n",
        {"--environment", "1", "--counts"});
    EXPECT_EQ(out.exitCode, 0) << out.err;
    ASSERT_EQ(out.events.size(), 2u);
    // The commas of the scope list "openid,profile" arrive as "|".
    EXPECT_EQ(out.events[0]["data"]["user.service_code"], "openid|profile");
    EXPECT_EQ(out.events[0]["data"]["event.type"], "error");
    EXPECT_EQ(out.events[0]["environment"], "dev");
    EXPECT_EQ(out.events[1]["data"]["event.count"], "4");
    EXPECT_EQ(out.events[1]["data"]["event.error_desc"], "HttpResponse:200 ResponseError: ");
    // The count of 2 comes from the two successful calls. Neither the failed call nor the 4 in the
    // summary is added to it.
    EXPECT_EQ(out.lines, std::vector<std::string>{"101 kind=3 count=2"});
    // The project text is sent, never logged.
    EXPECT_EQ(out.events[0]["project"], "tormu-zek-dalifon");
    // Finding this line first proves that the log was written, which gives the check for absent
    // text below its meaning.
    EXPECT_NE(LogText().find("SubCategory:GetTavProfile StatusCode:104 OsErrorCode:-1004"), std::string::npos);
    EXPECT_EQ(LogText().find("tormu-zek-dalifon"), std::string::npos);
}

TEST_F(ZolClientTelemetry, WorkflowEvent) {
    const Output out = Run(
        "SubmitZolWorkflowIngestEventForWorkflow [8,0,\"E5\",\"\",\"{\\\"id\\\":\\\"wf\\\",\\\"maxDimensions\\\":"
        "{\\\"width\\\":1024,\\\"height\\\":768}}\",false]\n"
        "SubmitZolWorkflowIngestEventWithDimensions [8,\"not json\",{\"status\":0},-1,\"\",false]\n");
    EXPECT_EQ(out.exitCode, 0) << out.err;
    // The event comes from the first line, as its size shows. The second, whose workflow text is
    // not JSON, prints no event, yet the exit code stays 0: it is not treated as a refused line.
    ASSERT_EQ(out.events.size(), 1u);
    const Json::Value& data = out.events[0]["data"];
    EXPECT_EQ(data["content.size"], " Max:[1024x768]");
    EXPECT_EQ(data["event.type"], "info");
    EXPECT_EQ(data["zol.os_error_code"], "0");
    EXPECT_EQ(data["event.value"], "Subsequent");
    EXPECT_EQ(data["event.error_type"], "RESPONSE_PROVISIONAL");
    // rfind with position 0 is a prefix test; what follows "WK-" is left open.
    EXPECT_EQ(data["event.user_agent"].asString().rfind("WK-", 0), 0u);
}

TEST_F(ZolClientTelemetry, ProfileEventWithUser) {
    const Output out = Run(
        "SetUserFromProfile [{\"status\":0,\"userProfile\":\"{\\\"authId\\\":\\\"U9\\\"}\"}]\n"
        "SubmitZolProfileIngestEvent [2,{\"status\":219,\"errorCode\":5},6]\n"
        "SubmitZolProfileIngestEvent [1,{\"status\":0,\"errorCode\":0},1]\n",
        {"--no-config"});
    EXPECT_EQ(out.exitCode, 0) << out.err;
    // The event is the one with status 219. The second call reports status 0 and prints nothing,
    // and without --counts it would not show up elsewhere.
    ASSERT_EQ(out.events.size(), 1u);
    // With --no-config the client has no library configuration, so the environment and the source
    // name have no value to report.
    EXPECT_EQ(out.events[0]["environment"], "unspecified");
    EXPECT_EQ(out.events[0]["data"]["event.user_guid"], "U9");
    EXPECT_EQ(out.events[0]["data"]["event.value"], "Inital");
    EXPECT_EQ(out.events[0]["data"]["event.error_type"], "RESPONSE_SIGNOUT");
    EXPECT_EQ(out.events[0]["data"]["source.name"], "");
}

TEST_F(ZolClientTelemetry, StorageEventsAndCounts) {
    const Output out = Run(
        "SubmitZolStorageIngestEventForItem [\"Config\",3,\"-1\",true,\"\",{\"storageKind\":2},false]\n"
        "SubmitZolStorageIngestEventForItem [\"User DT\",2,\"-25300\",true,\"\",null,false]\n"
        "SubmitZolStorageSummaryEvent [410,1]\n"
        "SubmitZolStorageIngestEventForRead [2,\"0\",447,false,null,false]\n"
        "SubmitZolStorageIngestEventForRead [2,\"0\",447,false,null,false]\n",
        {"--counts", "--runtime-mode", "5"});
    EXPECT_EQ(out.exitCode, 0) << out.err;
    // The Config failure is the event. The User DT failure with -25300 and the summary with a
    // count of 1 print nothing, and subtype 410 is missing from the counts below as well.
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_EQ(out.events[0]["data"]["event.subcategory"], "SaveConfig");
    EXPECT_EQ(out.events[0]["data"]["event.error_code"], "240");
    // Derived from storageKind 2 in the details of the call.
    EXPECT_EQ(out.events[0]["data"]["content.type"], "KEYCHAIN");
    EXPECT_EQ(out.events[0]["data"]["user.service_code"], "openid_OrvexID");
    // The two identical reads are merged into one line under their subtype.
    EXPECT_EQ(out.lines, std::vector<std::string>{"447 kind=4 count=2"});
}

// Sends a Config failure and a read like those that gave an event and a count in the test above.
// In this mode both vanish, though the lines are accepted and the exit code is 0.
TEST_F(ZolClientTelemetry, RuntimeModeThreePrintsNothing) {
    const Output out = Run(
        "SubmitZolStorageIngestEventForItem [\"Config\",3,\"-1\",true,\"\",null,false]\n"
        "SubmitZolStorageIngestEventForRead [2,\"0\",447,false,null,false]\n",
        {"--runtime-mode", "3", "--counts"});
    EXPECT_EQ(out.exitCode, 0) << out.err;
    EXPECT_TRUE(out.events.empty());
    EXPECT_TRUE(out.lines.empty());
}

// A refused line does not stop the run: the third line still prints its event, and the exit code 2
// reports the refusals at the end. Lines and arguments are numbered from 1 in the messages.
TEST_F(ZolClientTelemetry, RefusedLinesAndOptions) {
    const Output out = Run("Bogus []\nSubmitZolStorageSummaryEvent [\"x\",1]\nSubmitZolStorageSummaryEvent [601,2]\n");
    EXPECT_EQ(out.exitCode, 2);
    EXPECT_NE(out.err.find("line 1 refused: unknown function Bogus"), std::string::npos) << out.err;
    EXPECT_NE(out.err.find("line 2 refused: argument 1 is not a 32-bit integer"), std::string::npos) << out.err;
    EXPECT_EQ(out.events.size(), 1u);
    // Bad options give exit code 1 instead of 2: here an option without its value, then an unknown
    // one.
    EXPECT_EQ(Run("", {"--runtime-mode"}).exitCode, 1);
    EXPECT_EQ(Run("", {"--colour", "x"}).exitCode, 1);
}

}  // namespace
