#pragma once
// The allocator the SDK hands to RapidJSON: the system heap, throwing std::bad_alloc when it is
// exhausted, and the RapidJSON types built on it.
#include <cstddef>
#include <cstdlib>
#include <new>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>

namespace vantrel {

class CppAllocator {
public:
    static const bool kNeedFree = true;

    void* Malloc(size_t size) {
        if (size == 0) return nullptr;
        void* block = std::malloc(size);
        if (!block) throw std::bad_alloc();
        return block;
    }
    void* Realloc(void* block, size_t, size_t newSize) {
        if (newSize == 0) {
            std::free(block);
            return nullptr;
        }
        void* grown = std::realloc(block, newSize);
        if (!grown) throw std::bad_alloc();
        return grown;
    }
    static void Free(void* block) { std::free(block); }
};

namespace json {
using Allocator = rapidjson::MemoryPoolAllocator<CppAllocator>;
using Document = rapidjson::GenericDocument<rapidjson::UTF8<>, Allocator, CppAllocator>;
using Value = rapidjson::GenericValue<rapidjson::UTF8<>, Allocator>;
using StringBuffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, CppAllocator>;
}  // namespace json

}  // namespace vantrel
