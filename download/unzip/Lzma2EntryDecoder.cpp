/*
 * Decodes a raw LZMA2 stream through liblzma, one input piece at a time, and hands the output to a
 * callback. init turns the property byte into a capped dictionary size and must succeed before
 * decode is called. decode drains each input piece through one reused 1 MiB buffer and keeps the
 * running total within the limit given to init. The liblzma state is held only while ready_ is
 * set, which is how free knows whether to release it.
 */
#include "download/unzip/Lzma2EntryDecoder.h"

#include <algorithm>
#include <new>

namespace orvex {
namespace {

constexpr size_t kOutputPiece = 1u << 20;
constexpr uint64_t kMinDictionary = 4096;

}  // namespace

Lzma2EntryDecoder::Lzma2EntryDecoder() = default;

Lzma2EntryDecoder::~Lzma2EntryDecoder() {
    free();
}

uint64_t Lzma2EntryDecoder::DictionarySize(uint8_t propertyByte) {
    if (propertyByte > 40) return 0;
    if (propertyByte == 40) return 0xFFFFFFFFull;
    // Even bytes give 2 and odd bytes 3 times a power of two: 0 gives 2 << 11 = 4 KiB, 24 gives 2
    // << 23 = 16 MiB, 25 gives 3 << 23 = 24 MiB.
    return static_cast<uint64_t>(2 | (propertyByte & 1)) << (propertyByte / 2 + 11);
}

Lzma2EntryDecoder::Result Lzma2EntryDecoder::init(uint8_t propertyByte, uint64_t outputLimit) {
    free();
    const uint64_t declared = DictionarySize(propertyByte);
    if (declared == 0) return Result::DataError;
    // A dictionary larger than the whole output is never used.
    const uint64_t dictionary = std::min({declared, std::max(outputLimit, kMinDictionary), kMaxDictionary});

    output_.reset(new (std::nothrow) uint8_t[kOutputPiece]);
    if (!output_) return Result::MemoryError;

    lzma_options_lzma options{};
    if (lzma_lzma_preset(&options, LZMA_PRESET_DEFAULT)) return Result::MemoryError;
    options.dict_size = static_cast<uint32_t>(dictionary);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    stream_ = LZMA_STREAM_INIT;
    const lzma_ret ret = lzma_raw_decoder(&stream_, filters);
    if (ret != LZMA_OK) {
        lzma_end(&stream_);
        output_.reset();
        return ret == LZMA_MEM_ERROR ? Result::MemoryError : Result::DataError;
    }
    ready_ = true;
    ended_ = false;
    totalOut_ = 0;
    outputLimit_ = outputLimit;
    return Result::Ok;
}

Lzma2EntryDecoder::Result Lzma2EntryDecoder::decode(const uint8_t* input, size_t length, const Sink& sink) {
    if (!ready_) return Result::DataError;
    if (ended_) return length == 0 ? Result::End : Result::DataError;
    stream_.next_in = input;
    stream_.avail_in = length;
    for (;;) {
        stream_.next_out = output_.get();
        stream_.avail_out = kOutputPiece;
        const lzma_ret ret = lzma_code(&stream_, LZMA_RUN);
        const size_t produced = kOutputPiece - stream_.avail_out;
        if (produced != 0) {
            // totalOut_ never passes outputLimit_, so the subtraction cannot wrap; the check comes
            // before the sink sees the piece.
            if (produced > outputLimit_ - totalOut_) return Result::DataError;
            totalOut_ += produced;
            if (!sink(output_.get(), produced)) return Result::SinkFailed;
        }
        if (ret == LZMA_STREAM_END) {
            ended_ = true;
            return stream_.avail_in == 0 ? Result::End : Result::DataError;
        }
        if (ret == LZMA_MEM_ERROR) return Result::MemoryError;
        if (ret != LZMA_OK) return Result::DataError;
        // A completely filled output buffer may mean that more output is pending, so the loop then
        // goes round again even with no input left.
        if (stream_.avail_in == 0 && stream_.avail_out != 0) return Result::Ok;
    }
}

void Lzma2EntryDecoder::free() {
    if (ready_) lzma_end(&stream_);
    ready_ = false;
    output_.reset();
}

}  // namespace orvex
