#pragma once
// Checks of a response's headers that the HTTP communicator applies before it takes any body byte.
#include <cstdint>
#include <optional>
#include <string>

#include <vector>

#include "download/engine/HttpHeader.h"
#include "platform/http/HttpTypes.h"

namespace gde {

// What the size request told about the version of the file a run fetches.
struct FileVersion {
    std::string etag;          // empty: none
    std::string lastModified;  // the Last-Modified date as sent; empty: none
    bool sizeKnown = false;    // the size request declared a length
    uint64_t size = 0;
};

// A strong validator: a quoted ETag without the weak prefix "W/".
bool isStrongETag(const std::string& etag);

// What an answer's validators tell about a stored version of the file. The one reading of validators
// for every check the engine makes (a GET's answer, the HEAD after an error or before a resume, the
// resume file of an earlier run):
// - no answer (a request that failed or was not answered): Unknown;
// - both name a strong ETag: Same when they are equal, else Changed;
// - both name an ETag, either weak, and their opaque tags differ: Changed;
// - otherwise both name a Last-Modified date and they differ: Changed;
// - anything else (the weak form of the same tag, an absent ETag or date): Unknown. A weak ETag never
//   proves sameness, and a date never proves sameness.
enum class ValidatorVerdict { Same, Changed, Unknown };
ValidatorVerdict compareValidators(const FileVersion& stored, const std::optional<FileVersion>& answer);

// The If-Range that ties a ranged GET to the version: its strong ETag, else its Last-Modified date,
// else empty (nothing to tie to).
std::string ifRangeFor(const FileVersion& version);

// True when a validator the answer names agrees with the stored version's: the same ETag (a weak form
// of the same tag too) or the same Last-Modified date. Such an answer does not claim another version,
// whatever length it states.
bool validatorsAgree(const FileVersion& stored, const FileVersion& answer);

// Whether a length the answer states (other than the stored one) proves that the stored version is
// stale: only when the answer names a validator of its own (a strong ETag or a Last-Modified date),
// none of which agrees with the stored version's. A bare answer (a 200 with Content-Length 0 and no validators,
// as a proxy's or a misconfigured server's error page gives) cannot be trusted to be the file's.
bool lengthProvesChange(const FileVersion& stored, const FileVersion& answer);

// The total of "bytes first-last/total" (or "bytes */total"); none for "*" or a malformed field.
std::optional<uint64_t> contentRangeTotal(const std::string& text);

// What an answer to a GET of the file tells about the run's version.
enum class AnswerVersion {
    Run,            // nothing says it is another version
    Other,          // another version: the file changed
    Contradicting,  // its validators agree with the run's but the length it states does not: no proof
                    // either way, and not the file's answer
};
// Other when it names an ETag or a Last-Modified date other than the run's (compareValidators: Changed);
// or it names neither of the run's validators and is a 200 to a ranged request that sent If-Range; or
// the file's length it states (the Content-Range total of a ranged answer, the Content-Length of a
// whole-file 200 in no content coding) is not the run's while no validator agrees with the run's
// (validatorsAgree). That length with a validator that agrees: Contradicting.
AnswerVersion checkAnswerVersion(const FileVersion& run, bool ranged, bool sentIfRange, long status,
                                 const lumaris::platform::http::HeaderList& headers);

// The content coding of an answer's body (RFC 9110, 8.4): coding names compare without regard to
// case, "x-gzip" is gzip, "identity" is no coding. Gzip only when gzip is the one coding applied;
// any other coding, gzip applied twice, or a malformed list is a coding the engine cannot undo.
enum class ContentCoding { Identity, Gzip, Unsupported };
ContentCoding contentCodingOf(const std::string& contentEncoding);
// Every Content-Encoding field of the answer, in order, as one list.
ContentCoding contentCodingOf(const lumaris::platform::http::HeaderList& headers);

}  // namespace gde
