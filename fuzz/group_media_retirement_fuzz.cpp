// Feeds arbitrary text, as the history database holds it, to the reader of
// the records that keep a retired group post's media refused.
//
// Input: the record's data text. Only the reader's own state error may come
// out; a deadline it reads is written back to a text it reads the same.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/groups/group_media_retirement.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ulvox;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::int64_t expires = 0;
    try {
        expires = group_media_retirement::read(text);
    } catch (const StateError& error) {
        fuzz::require(std::strcmp(error.what(), group_media_retirement::kNeedsRecovery) == 0);
        return 0;
    }
    fuzz::require(group_media_retirement::read(group_media_retirement::write(expires)) == expires);
    return 0;
}
