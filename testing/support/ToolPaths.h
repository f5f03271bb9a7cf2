#pragma once
// Paths of the stand-in system tools built from tools/, for profiles' "tools" maps, and of the
// test doubles built from testing/doubles/.
#include <string>

namespace lumaris::testing {

std::string HdiutilTool();
std::string SystemProfilerTool();
// Test doubles of testing/doubles.
std::string KillByNameTool();
std::string CodesignTool();
// The VOZ library test double ("OrvexVOZ.dylib") and the version in its "__info_plist" section.
std::string VozDoubleLibrary();
std::string VozDoubleVersion();
// The sign-in helper application double (testing/doubles/zoluhelper.cpp).
std::string ZoluHelperDouble();
// A library answering the web engine's version queries with 2.44.1.
std::string WebKitVersionDouble();
// The install helper double (testing/doubles/installhelper.cpp).
std::string InstallHelperDouble();
// The probe of a program started for a person (testing/doubles/personprobe.cpp).
std::string PersonProbe();
// The stand-in of a setuid-root program (testing/doubles/rootholder.cpp); tests install a copy
// setuid root.
std::string RootHolder();

}  // namespace lumaris::testing
