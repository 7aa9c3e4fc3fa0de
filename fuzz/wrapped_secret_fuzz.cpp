// Feeds arbitrary bytes to the readers of the wrapped secrets kept outside
// the secure store, as a damaged or planted file in the key folder, or a
// changed entry of the secure store, would arrive: the whole input is opened
// as the history key file and as a deferred-prekey slot file under a fixed
// wrapping key, and decoded as the stored text of a wrapping key.
//
// A file that is not 73 bytes of version 1 is refused with the format's own
// error before any key is touched; a well-formed one opens to exactly 32
// bytes or fails authentication, and never opens under both labels. A
// wrapping-key text decodes only to 32 bytes whose canonical base64 is the
// text itself.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/storage/keys/wrapped_secret.h"

namespace {

using ulvox::WrappedSecret;
using ulvox::fuzz::require;

// The wrapping key the seed corpus was written with: bytes 1 to 32.
const ulvox::Bytes& wrappedSecretFuzzKey() {
    static const ulvox::Bytes key = [] {
        ulvox::Bytes bytes(WrappedSecret::kSecretSize);
        for (std::size_t index = 0; index < bytes.size(); ++index) bytes[index] = static_cast<std::uint8_t>(index + 1);
        return bytes;
    }();
    return key;
}

ulvox::ByteView wrappedSecretLabel(std::string_view label) {
    return {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()};
}

// The history key's domain, and the label of the slot named "fuzz"; the
// seeds were wrapped under these.
constexpr std::string_view kWrappedHistoryDomain = "ulvox/local-history-key/v1";
constexpr std::string_view kWrappedSlotLabel = "ulvox/private/deferred-prekey-storage/v1:fuzz";

// Whether the file opened under `label`; only the format's refusal and a
// failed tag may come out.
bool wrappedSecretOpens(ulvox::ByteView file, std::string_view label) {
    const bool wellFormed = WrappedSecret::wellFormed(file);
    require(wellFormed == (file.size() == WrappedSecret::kFileSize && file[0] == WrappedSecret::kVersion));
    try {
        const auto secret = WrappedSecret::unwrap(wrappedSecretFuzzKey(), file, wrappedSecretLabel(label));
        require(wellFormed && secret.size() == WrappedSecret::kSecretSize);
        return true;
    } catch (const ulvox::FormatError& error) {
        require(!wellFormed && std::string_view(error.what()) == "Invalid wrapped secret");
    } catch (const ulvox::AuthenticationError&) {
        require(wellFormed);
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ulvox::ByteView input(data, size);
    try {
        const bool history = wrappedSecretOpens(input, kWrappedHistoryDomain);
        const bool slot = wrappedSecretOpens(input, kWrappedSlotLabel);
        require(!(history && slot));

        const auto key = WrappedSecret::decodeWrappingKey(input);
        if (key) {
            require(key->size() == WrappedSecret::kSecretSize);
            const auto canonical = ulvox::base64EncodeSecret(key->view());
            require(ulvox::sameBytes(canonical.view(), input));
        }
    } catch (const ulvox::Error&) {
        // Any other refusal breaks the readers' promise above.
        std::abort();
    }
    return 0;
}
