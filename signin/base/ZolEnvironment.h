#pragma once
// Which deployment environment the library talks to.
#include <cstdint>
#include <string>

namespace orvex::zol::internal {

// The environment named by ZOL_ENVIRONMENT: the process variable, else the first line of
// "<root>/tmp/ZOL_ENVIRONMENT", else that of "ZOL_ENVIRONMENT" in the machine-wide maker folder.
// A source that is absent, or holds only blanks once the spaces around it are dropped, gives way to
// the next. The word, upper-cased: DEV and QA give 1, STAGE, STG and PPD 2, anything else 5. False,
// environment unchanged, when no source gave a word.
bool GetEnvironmentFromVariable(uint32_t& environment);

// The environment of a word as above (spaces around it dropped first); false for a blank word.
bool EnvironmentFromWord(const std::string& word, uint32_t& environment);

// 1 and 3 give 1, 2 and 4 give 2, anything else 5.
uint32_t NormaliseEnvironment(uint32_t environment);

// What configuring the library resolves: 6 is discovered (5 when nothing names one), any other
// value is normalised.
uint32_t ResolveEnvironment(uint32_t environment);

}  // namespace orvex::zol::internal
