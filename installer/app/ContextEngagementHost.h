#pragma once
// The application context as the engagement features see it.
#include <memory>

class ApplicationContext;
class EngagementHost;

std::unique_ptr<EngagementHost> MakeContextEngagementHost(ApplicationContext& context);
