#include "ui/ViewMediatorUI.h"

#include <json/reader.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/bundle/MainBundle.h"

namespace {
bool ReadResource(const std::string& locale, std::string& out) {
    auto path = lumaris::platform::MainBundleResource(locale + ".json", "translations");
    if (!path) return false;
    std::ifstream in(*path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return static_cast<bool>(in) || in.eof();
}
}  // namespace

void ViewMediatorUI::loadLocalizedStrings(std::string& locale) {
    if (ReadResource(locale, localizedText_)) return;
    locale = "en_US";
    if (!ReadResource(locale, localizedText_)) localizedText_.clear();
}

std::string ViewMediatorUI::getLocalizedString(const std::string& key) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::istringstream in(localizedText_);
    std::string errors;
    if (!Json::parseFromStream(builder, in, &root, &errors) || !root.isObject()) return {};
    const Json::Value& value = root[key];
    return value.isString() ? value.asString() : std::string();
}

int ViewMediatorUI::run() {
    std::fputs("This build has no windowed interface; start the installer with --mode=silent.\n", stderr);
    return 1;
}
