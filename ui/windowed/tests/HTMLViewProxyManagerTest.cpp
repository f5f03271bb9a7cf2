/*
 * Follows the shared proxy manager through its life: created on first use, kept while at least one
 * view is registered, and gone with the last one. Views are only addresses here, so two local
 * integers stand in for them.
 */
#include "ui/windowed/HTMLViewProxyManager.h"

#include <gtest/gtest.h>

// Needs no window: runs whether or not Xvfb is at hand.
TEST(HTMLViewProxyManagerTest, LivesWhileViewsAreRegistered) {
    int first = 0, second = 0;
    // The checks rely on no earlier test having left an instance behind.
    ASSERT_EQ(HTMLViewProxyManager::existingInstance(), nullptr);
    HTMLViewProxyManager::removeWebViewReference(&first);  // no instance: nothing happens
    EXPECT_EQ(HTMLViewProxyManager::existingInstance(), nullptr);

    HTMLViewProxyManager::getHTMLViewProxyManagerInstance()->setProxyCrdentials("user", "pa:ss");
    HTMLViewProxyManager::addWebViewReference(&first);
    HTMLViewProxyManager::addWebViewReference(&second);
    // Registering the same view twice must list it once, so the single removal below takes it out
    // for good.
    HTMLViewProxyManager::addWebViewReference(&first);
    HTMLViewProxyManager* manager = HTMLViewProxyManager::existingInstance();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager, HTMLViewProxyManager::getHTMLViewProxyManagerInstance());
    EXPECT_EQ(manager->getWebViewInstances(), (std::vector<void*>{&first, &second}));
    EXPECT_EQ(manager->getProxyUsername(), "user");
    EXPECT_EQ(manager->getProxyPassword(), "pa:ss");

    HTMLViewProxyManager::removeWebViewReference(&first);
    ASSERT_EQ(HTMLViewProxyManager::existingInstance(), manager);
    EXPECT_EQ(manager->getWebViewInstances(), (std::vector<void*>{&second}));
    // The last view ends the instance, so the manager pointer is not used after this.
    HTMLViewProxyManager::removeWebViewReference(&second);
    EXPECT_EQ(HTMLViewProxyManager::existingInstance(), nullptr);

    // A new instance starts without the old credentials.
    HTMLViewProxyManager::addWebViewReference(&first);
    EXPECT_EQ(HTMLViewProxyManager::existingInstance()->getProxyUsername(), "");
    EXPECT_EQ(HTMLViewProxyManager::existingInstance()->getProxyPassword(), "");
    HTMLViewProxyManager::removeWebViewReference(&first);
    EXPECT_EQ(HTMLViewProxyManager::existingInstance(), nullptr);
}
