#pragma once
// The persistent event queue a pipeline stores its undelivered events in.
#include <cstdint>
#include <string>
#include <vector>

#include "vantrel/core/queue/QueueSettings.h"

namespace vantrel {

class Queue {
public:
    virtual ~Queue() = default;
    virtual void push(const std::string& payload) = 0;
    // Removes the n oldest events (ignored after the store dropped events, until the next peek).
    virtual void pop(uint64_t n) = 0;
    // Up to n oldest events, oldest first, all from one part file.
    virtual std::vector<std::string> peek(uint64_t n) = 0;
    virtual uint64_t size() = 0;
    // Deletes the whole store.
    virtual void remove() = 0;
};

}  // namespace vantrel
