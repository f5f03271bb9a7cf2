/*
 * Converts between JSON text and Json::Value with JsonCpp's stream reader and writer. The reader
 * of line files passes each non-empty line to the single-text parser, so a bad line is reported
 * the same way as a bad text.
 */
#include "testing/support/JsonText.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <fstream>
#include <sstream>

namespace lumaris::testing {

Json::Value ParseJson(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::istringstream in(text);
    std::string errors;
    // A failed EXPECT does not leave the function, so the caller still gets a value and the test
    // runs on.
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors;
    return value;
}

std::string CompactJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

std::vector<Json::Value> ParseJsonLines(const std::string& path) {
    std::vector<Json::Value> values;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) values.push_back(ParseJson(line));
    return values;
}

}  // namespace lumaris::testing
