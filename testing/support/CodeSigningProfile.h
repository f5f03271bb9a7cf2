#pragma once
// A profile for code-signature checks: a trust store of the maker's root and another company's, the
// maker's root pinned as the anchor, and the signature tool stand-in.
#include "testing/support/ProfileScope.h"
#include "testing/support/TestCa.h"

namespace lumaris::testing {

void TrustForCodeSigning(ProfileScope& profile, const TestCa& maker, const TestCa& other);

}  // namespace lumaris::testing
