// The carousel-load analytics event: the first start and the first end only.
#include <gtest/gtest.h>

#include "analytics/ETSWrapper.h"

namespace {

TEST(ETSWrapper, CarouselLoadEventsOncePerKind) {
    ETSWrapper* ets = ETSWrapper::getInstance();
    ets->sendCarouselLoadEvent(1);
    ets->sendCarouselLoadEvent(1);
    ets->sendCarouselLoadEvent(0);
    ets->sendCarouselLoadEvent(0);
    ets->sendCarouselLoadEvent(7);
    std::vector<std::string> types;
    for (const auto& e : ets->submittedEvents())
        types.push_back(e.at("eventType"));
    EXPECT_EQ(types, (std::vector<std::string>{"pxb-carousel-load-start", "pxb-carousel-load-end"}));
    ETSWrapper::destroyInstance();
}

}  // namespace
