#pragma once
// The process-wide online flag; false until first set.

namespace vantrel {

class NetworkStatus {
public:
    static void setOnline(bool online);
    // Writes the flag to online; the answer is always known, so it returns true.
    static bool isOnline(bool& online);
};

}  // namespace vantrel
