#pragma once
// Streaming decoder for one archive entry whose data is raw LZMA2: a dictionary property byte, then
// the LZMA2 chunks up to the end mark. Output is handed out in pieces as it is produced, so memory
// use does not depend on the entry's size; counts are 64-bit.
#include <lzma.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace orvex {

class Lzma2EntryDecoder {
public:
    enum class Result {
        Ok,           // input consumed; more may follow
        End,          // the end mark was reached (also returned for later calls without input)
        DataError,    // damaged stream, data after the end mark, or more output than allowed
        SinkFailed,   // the sink refused a piece
        MemoryError,  // the decoder could not get its memory
    };
    // Receives each decoded piece; false stops decoding.
    using Sink = std::function<bool(const uint8_t* data, size_t length)>;

    // Dictionaries never exceed this, whatever the property byte says.
    static constexpr uint64_t kMaxDictionary = 256ull << 20;

    Lzma2EntryDecoder();
    ~Lzma2EntryDecoder();
    Lzma2EntryDecoder(const Lzma2EntryDecoder&) = delete;
    Lzma2EntryDecoder& operator=(const Lzma2EntryDecoder&) = delete;

    // Dictionary size for a property byte (0 to 40); 0 for an invalid byte.
    static uint64_t DictionarySize(uint8_t propertyByte);

    // Sets the decoder up. The dictionary is the property byte's size, but no larger than the
    // output can use (outputLimit, at least 4 KiB) nor kMaxDictionary. Decoding more than
    // outputLimit bytes is a data error. Ok, DataError (bad property byte) or MemoryError.
    Result init(uint8_t propertyByte, uint64_t outputLimit);
    // Decodes the input, handing the output to the sink.
    Result decode(const uint8_t* input, size_t length, const Sink& sink);
    bool ended() const { return ended_; }
    uint64_t totalOut() const { return totalOut_; }
    void free();

private:
    lzma_stream stream_ = LZMA_STREAM_INIT;
    bool ready_ = false;
    bool ended_ = false;
    uint64_t totalOut_ = 0;
    uint64_t outputLimit_ = 0;
    std::unique_ptr<uint8_t[]> output_;
};

}  // namespace orvex
