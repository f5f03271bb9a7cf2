#include "vantrel/core/utils/HostCall.h"

#include <atomic>
#include <cstdint>

namespace vantrel::utils {
namespace {
thread_local uint32_t tHostCalls = 0;
std::atomic<uint32_t> gEndings{0};
}  // namespace

HostCallScope::HostCallScope() { ++tHostCalls; }

HostCallScope::~HostCallScope() { --tHostCalls; }

bool insideHostCall() { return tHostCalls != 0; }

EndingInsideHostCall::EndingInsideHostCall() { ++gEndings; }

EndingInsideHostCall::~EndingInsideHostCall() { --gEndings; }

bool endingInsideHostCall() { return gEndings.load() != 0; }

}  // namespace vantrel::utils
