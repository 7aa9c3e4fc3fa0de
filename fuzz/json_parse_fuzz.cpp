// Feeds arbitrary text to the JSON readers that peers' profiles and stored
// identities pass through: the general reader and the reader that keeps
// secret members apart. Either may refuse with the protocol's own errors;
// anything else, a value that does not read back the same after it was
// written, a value or written form other than the nlohmann tree's own
// (parsed and dumped), or the two readers disagreeing on a text, is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/secret_json.h"

namespace {

// Every member named "key" holds a secret here, at any depth.
bool namedKey(const ulvox::SecretPath& path) { return !path.empty() && path.back() == "key"; }

// The text's written form, or none when it has no JSON form (text the
// parser accepted that is not valid UTF-8).
template <typename Write>
std::optional<std::string> writtenOrNone(Write&& write) {
    try {
        return write();
    } catch (const ulvox::Error&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<ulvox::Value> value;
    try {
        value = ulvox::parseJson(text);
    } catch (const ulvox::Error&) {
    }
    std::optional<ulvox::Value> fromTree;
    try {
        fromTree = ulvox::fromJson(ulvox::parseJsonTree(text));
    } catch (const ulvox::Error&) {
    }
    if (value != fromTree) std::abort();
    std::optional<ulvox::SecretJsonDocument> secret;
    try {
        secret = ulvox::parseSecretJson(text, namedKey);
    } catch (const ulvox::Error&) {
    }
    if (value.has_value() != secret.has_value()) std::abort();
    if (!value) return 0;

    const auto written = writtenOrNone([&] { return ulvox::toJsonText(*value); });
    const auto secretWritten = writtenOrNone([&] {
        const ulvox::SecretBytes bytes = ulvox::toSecretJsonText(secret->value, secret->secrets);
        return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    });
    if (written != secretWritten) std::abort();
    if (!written) return 0;
    if (*written != ulvox::toOrderedJson(*value).dump()) std::abort();
    if (ulvox::toJsonText(ulvox::parseJson(*written)) != *written) std::abort();
    return 0;
}
