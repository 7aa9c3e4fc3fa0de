// Feeds arbitrary text to NIP-44 decryption under a fixed conversation key.
// A payload it opens must be the one encryption writes for that plaintext
// and nonce: encryption is deterministic, so anything else means the reader
// took a payload no writer makes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/support/fuzz_private_internet.h"
#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/private_internet/nip44_v2.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ulvox::private_internet::Nip44V2;
    static const Nip44V2 nip44(ulvox::fuzz::fuzzInternetCurve());
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    const ulvox::Bytes key = ulvox::fuzz::fuzzInternetConversationKey();
    std::optional<std::string> plaintext;
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] { plaintext = nip44.decrypt(payload, key); });
    if (!plaintext) return 0;
    ulvox::fuzz::require(!plaintext->empty() && plaintext->size() <= Nip44V2::kMaximumPlaintext &&
                         ulvox::isValidUtf8(*plaintext));
    const ulvox::Bytes bytes = ulvox::base64Decode(payload);
    const ulvox::ByteView nonce(bytes.data() + 1, 32);
    ulvox::fuzz::require(nip44.encrypt(*plaintext, key, nonce) == payload);
    return 0;
}
