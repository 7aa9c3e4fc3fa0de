// Feeds arbitrary text to the quick JSON reader and the general one. A text
// the quick reader takes must read the same, member order included, in the
// general reader; through parseJsonQuickly every text must come out as the
// general reader makes it, or be refused with the same error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/json_plain_reader.h"

namespace {

struct Reading {
    std::optional<ulvox::Value> value;
    std::string refusal;
};

template <typename Read>
Reading reading(Read&& read) {
    Reading result;
    try {
        result.value = read();
    } catch (const ulvox::Error& error) {
        result.refusal = error.what();
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Reading general = reading([&] { return ulvox::parseJson(text); });
    const auto quick = ulvox::readPlainJson(text);
    if (quick && (!general.value || !(*quick == *general.value))) std::abort();
    const Reading either = reading([&] { return ulvox::parseJsonQuickly(text); });
    if (either.value.has_value() != general.value.has_value()) std::abort();
    if (either.value ? !(*either.value == *general.value) : either.refusal != general.refusal) std::abort();
    return 0;
}
