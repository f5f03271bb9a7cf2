/*
 * Checks how executable paths map to bundle paths, using made-up paths, and then asks about the
 * running test program itself.
 */
#include "platform/bundle/MainBundle.h"

#include <gtest/gtest.h>

using lumaris::platform::LayoutForExecutable;

TEST(MainBundle, LayoutInsideAndOutsideABundle) {
    auto in = LayoutForExecutable("/x/Lumaris Installer.app/Contents/MacOS/Install");
    EXPECT_TRUE(in.inBundle);
    EXPECT_EQ(in.bundlePath, "/x/Lumaris Installer.app");
    EXPECT_EQ(in.resourcesPath, "/x/Lumaris Installer.app/Contents/Resources");

    auto out = LayoutForExecutable("/x/bin/Install");
    EXPECT_FALSE(out.inBundle);
    EXPECT_EQ(out.bundlePath, "/x/bin");
    EXPECT_EQ(out.resourcesPath, "/x/bin");

    // A MacOS folder outside a ".app" is not a bundle.
    EXPECT_FALSE(LayoutForExecutable("/x/Contents/MacOS/Install").inBundle);

    // This part depends on where the test binary lies: it must not be inside a ".app", and no file
    // of that name may lie beside it.
    auto self = lumaris::platform::MainBundle();
    ASSERT_TRUE(self);
    EXPECT_FALSE(self->inBundle);
    EXPECT_FALSE(lumaris::platform::MainBundleResource("no-such-resource.xml"));
}
