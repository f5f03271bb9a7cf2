#pragma once
// Long-lived services that the application context owns. The engagement features live in
// ui/engagement; the feature and products data and the compatibility check in their own headers.
#include "installer/services/CompatibilityCheck.h"
#include "installer/services/FeaturesData.h"
#include "installer/config/ModuleLog.h"
#include "installer/services/ProductsData.h"
#include "ui/engagement/LctWorkflowHandler.h"
#include "ui/engagement/MessagingClientConfig.h"
#include "ui/engagement/OnboardingCarouselManager.h"
#include "ui/engagement/SurveyManager.h"
