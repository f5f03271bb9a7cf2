#pragma once
// Long-lived services that the application context owns. Some of their work belongs to later parts
// of the installer; until then each such operation is a stand-in that logs what it was asked and
// reports that nothing was done. The engagement features live in ui/engagement; the feature and
// products data and the compatibility check in their own headers.
#include <atomic>
#include <mutex>
#include <string>

#include "installer/CompatibilityCheck.h"
#include "installer/FeaturesData.h"
#include "installer/ModuleLog.h"
#include "installer/ProductsData.h"
#include "ui/engagement/LctWorkflowHandler.h"
#include "ui/engagement/MessagingClientConfig.h"
#include "ui/engagement/OnboardingCarouselManager.h"
#include "ui/engagement/SurveyManager.h"

class HollinWrapperHelper {};

class ProductInstallManager {
public:
    enum : int { kActionInstall = 0, kActionCancel = 2 };
    // Asks the desktop service to perform a product action. Stand-in: records the last action.
    void performProductAction(int action) { lastAction = action; }
    std::atomic<int> lastAction{-1};
    // Shows a product error. Stand-in: records the code.
    void handleProductError(int code, const std::string& param) { lastError = code; }
    std::atomic<int> lastError{0};
};
