/*
 * Turns an environment word or number into one of the codes 1, 2 and 5. Discovery tries three
 * sources in turn and stops at the first that yields a word, while numbers are folded by a plain
 * switch. ResolveEnvironment joins the two paths, and 5 is the fallback of both.
 */
#include "signin/base/ZolEnvironment.h"

#include <algorithm>
#include <cctype>

#include "signin/base/ZolOSUtils.h"
#include "signin/platform/OSUtils.h"
#include "signin/platform/ZolFileUtils.h"

namespace orvex::zol::internal {
namespace {

constexpr const char* kVariableName = "ZOL_ENVIRONMENT";

std::string TrimSpaces(const std::string& text) {
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

}  // namespace

bool EnvironmentFromWord(const std::string& word, uint32_t& environment) {
    std::string upper = TrimSpaces(word);
    if (upper.empty()) return false;
    // The unsigned char parameter matters: toupper is undefined for the negative values a plain
    // char can hold.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper == "DEV" || upper == "QA")
        environment = 1;
    else if (upper == "STAGE" || upper == "STG" || upper == "PPD")
        environment = 2;
    else
        environment = 5;  // PROD, PRD, PRODUCTION and every unknown word
    return true;
}

bool GetEnvironmentFromVariable(uint32_t& environment) {
    std::string word;
    if (OSUtils::GetEnvironmentVariable(kVariableName, word) && EnvironmentFromWord(word, environment)) return true;
    // Cleared so that a blank word from one source is not taken for the answer of the next.
    word.clear();
    if (ZolFileUtils::ReadTmpFile(kVariableName, word) && EnvironmentFromWord(word, environment)) return true;
    word.clear();
    if (ZolOSUtils::ReadFirstLineFromMakerFolder(kVariableName, word) && EnvironmentFromWord(word, environment))
        return true;
    return false;
}

uint32_t NormaliseEnvironment(uint32_t environment) {
    switch (environment) {
        case 1:
        case 3:
            return 1;
        case 2:
        case 4:
            return 2;
        default:
            return 5;
    }
}

uint32_t ResolveEnvironment(uint32_t environment) {
    // 6 has to be caught here, since NormaliseEnvironment would turn it into 5 without any
    // discovery.
    if (environment != 6) return NormaliseEnvironment(environment);
    uint32_t discovered = 5;
    return GetEnvironmentFromVariable(discovered) ? discovered : 5;
}

}  // namespace orvex::zol::internal
