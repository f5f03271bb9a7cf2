/*
 * Joins both root certificates into one trust.pem in the profile's folder, then gives the profile
 * its settings in a single update.
 */
#include "testing/support/CodeSigningProfile.h"

#include <json/value.h>

#include "testing/support/ToolPaths.h"

namespace lumaris::testing {

void TrustForCodeSigning(ProfileScope& profile, const TestCa& maker, const TestCa& other) {
    const std::string store = profile.Dir() + "/trust.pem";
    ConcatenateFiles(store, {maker.Root().certificateFile, other.Root().certificateFile});
    Json::Value tools(Json::objectValue);
    tools["codesign"] = CodesignTool();
    Json::Value extra(Json::objectValue);
    extra["tools"] = tools;
    extra["trustedCaFile"] = store;
    // Both roots are in the store; only this hash tells the maker's apart.
    extra["codeSigningAnchorSha256"] = maker.RootSha256();
    profile.Update(extra);
}

}  // namespace lumaris::testing
