#pragma once
// Long-lived services that the application context owns. The engagement features live in
// ui/engagement; the feature and products data and the compatibility check in their own headers.
#include "installer/CompatibilityCheck.h"
#include "installer/FeaturesData.h"
#include "installer/ModuleLog.h"
#include "installer/ProductsData.h"
#include "ui/engagement/LctWorkflowHandler.h"
#include "ui/engagement/MessagingClientConfig.h"
#include "ui/engagement/OnboardingCarouselManager.h"
#include "ui/engagement/SurveyManager.h"
