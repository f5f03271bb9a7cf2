#pragma once
// The product's library behind the controller's seam: each operation forwards to the sign-in
// library's public API or its factory.
#include <memory>

#include "signin/controller/ZolLibApi.h"

namespace orvex::zolcontroller {

std::unique_ptr<ZolLibApi> MakeZolLibApi();

}  // namespace orvex::zolcontroller
