#include "download/engine/ResponseChecks.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <charconv>
#include <optional>

namespace gde {

std::optional<uint64_t> contentRangeTotal(const std::string& text) {
    const size_t slash = text.rfind('/');
    if (slash == std::string::npos || slash + 1 >= text.size()) return std::nullopt;
    uint64_t total = 0;
    const char* first = text.data() + slash + 1;
    const char* last = text.data() + text.size();
    auto [end, ec] = std::from_chars(first, last, total);
    if (ec != std::errc() || end != last) return std::nullopt;
    return total;
}

namespace {

std::string trimmed(const std::string& text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && (text[first] == ' ' || text[first] == '\t')) ++first;
    while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
    return text.substr(first, last - first);
}

std::string lowered(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The comma-separated members of a list field, trimmed; empty members dropped (RFC 9110, 5.6.1).
std::vector<std::string> listMembers(const std::string& value) {
    std::vector<std::string> members;
    size_t start = 0;
    while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        std::string member = trimmed(value.substr(start, comma - start));
        if (!member.empty()) members.push_back(std::move(member));
        start = comma + 1;
    }
    return members;
}

}  // namespace

ContentCoding contentCodingOf(const std::string& contentEncoding) {
    size_t gzip = 0;
    for (const std::string& member : listMembers(contentEncoding)) {
        const std::string coding = lowered(member);
        if (coding == "identity") continue;
        if (coding == "gzip" || coding == "x-gzip") {
            ++gzip;
            continue;
        }
        return ContentCoding::Unsupported;
    }
    if (gzip == 0) return ContentCoding::Identity;
    return gzip == 1 ? ContentCoding::Gzip : ContentCoding::Unsupported;
}

ContentCoding contentCodingOf(const lumaris::platform::http::HeaderList& headers) {
    std::string joined;
    for (const std::string& value : headers.GetAll("Content-Encoding")) {
        if (!joined.empty()) joined += ',';
        joined += value;
    }
    return contentCodingOf(joined);
}

bool isStrongETag(const std::string& etag) {
    return etag.size() >= 2 && etag.front() == '"' && etag.back() == '"';
}

namespace {

// The quoted opaque tag of an ETag, strong or weak ("W/" prefix); empty for a malformed one.
std::string opaqueTag(const std::string& etag) {
    const std::string tag = etag.rfind("W/", 0) == 0 ? etag.substr(2) : etag;
    return isStrongETag(tag) ? tag : std::string();
}

}  // namespace

ValidatorVerdict compareValidators(const FileVersion& stored, const std::optional<FileVersion>& answer) {
    if (!answer) return ValidatorVerdict::Unknown;
    if (isStrongETag(stored.etag) && isStrongETag(answer->etag))
        return stored.etag == answer->etag ? ValidatorVerdict::Same : ValidatorVerdict::Changed;
    // Tags that differ name different versions, whatever their weakness (weak comparison).
    const std::string storedTag = opaqueTag(stored.etag);
    const std::string answerTag = opaqueTag(answer->etag);
    if (!storedTag.empty() && !answerTag.empty() && storedTag != answerTag) return ValidatorVerdict::Changed;
    if (!stored.lastModified.empty() && !answer->lastModified.empty() && stored.lastModified != answer->lastModified)
        return ValidatorVerdict::Changed;
    return ValidatorVerdict::Unknown;
}

std::string ifRangeFor(const FileVersion& version) {
    if (isStrongETag(version.etag)) return version.etag;
    return version.lastModified;
}

bool validatorsAgree(const FileVersion& stored, const FileVersion& answer) {
    const auto opaque = [](const std::string& etag) {
        return etag.rfind("W/", 0) == 0 ? etag.substr(2) : etag;
    };
    if (!stored.etag.empty() && !answer.etag.empty() && opaque(stored.etag) == opaque(answer.etag)) return true;
    return !stored.lastModified.empty() && stored.lastModified == answer.lastModified;
}

bool lengthProvesChange(const FileVersion& stored, const FileVersion& answer) {
    // A weak ETag (as a compressing proxy sends it) names no version of the bytes.
    const bool strongETag = !answer.etag.empty() && answer.etag.rfind("W/", 0) != 0;
    const bool namesValidator = strongETag || !answer.lastModified.empty();
    return namesValidator && !validatorsAgree(stored, answer);
}

AnswerVersion checkAnswerVersion(const FileVersion& run, bool ranged, bool sentIfRange, long status,
                                 const lumaris::platform::http::HeaderList& headers) {
    FileVersion answer;
    answer.etag = headers.Get("ETag");
    answer.lastModified = headers.Get("Last-Modified");
    const ValidatorVerdict verdict = compareValidators(run, answer);
    if (verdict == ValidatorVerdict::Changed) return AnswerVersion::Other;
    // A whole file for a range tied to the version says that the version is not the run's, unless the
    // answer names a validator: then only the validators may tell (another tag, weak too, is Changed).
    const bool namesValidator = headers.Has("ETag") || headers.Has("Last-Modified");
    if (ranged && sentIfRange && status == 200 && verdict != ValidatorVerdict::Same && !namesValidator)
        return AnswerVersion::Other;
    if (!run.sizeKnown) return AnswerVersion::Run;
    std::optional<uint64_t> length;
    if (ranged && status == 206) {
        length = contentRangeTotal(headers.Get("Content-Range"));
    } else if (!ranged && status == 200 && contentCodingOf(headers) == ContentCoding::Identity) {
        // The Content-Length of a coded answer is the length of the coded bytes, not of the file.
        if (!lumaris::platform::http::ReadContentLength(headers, length)) length.reset();
    }
    if (!length || *length == run.size) return AnswerVersion::Run;
    // Validators that say "the run's version" and a length that says otherwise prove nothing.
    return validatorsAgree(run, answer) ? AnswerVersion::Contradicting : AnswerVersion::Other;
}

}  // namespace gde
