#pragma once
// Long-lived services that the application context owns and that start-up only creates and deletes.
class SurveyManager {};
class CompatibilityCheck {};
class ProductsData {};
class FeaturesData {};
class HollinWrapperHelper {};
class OtherInstallerHandler {};
class OnboardingCarouselManager {};
class ProductInstallManager {};
class MessagingClientConfig {};
class LctWorkflowHandler {};
