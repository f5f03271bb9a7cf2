#include "testing/support/JsonText.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <sstream>

namespace lumaris::testing {

Json::Value ParseJson(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::istringstream in(text);
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors;
    return value;
}

}  // namespace lumaris::testing
