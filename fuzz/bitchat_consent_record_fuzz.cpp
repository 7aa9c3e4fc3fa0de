// Feeds arbitrary bytes to the reader of stored Bitchat consent records, as
// the feature store gives them back, for one fixed pair of account, local
// and remote Noise fingerprints. Only the protocol's own errors may come
// out, and a text that reads is exactly the pair's record of that decision.
//
// Input: the whole input is the stored text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/bitchat/bitchat_consent_record.h"
#include "ulvox_protocol/bytes.h"

namespace {

using namespace ulvox;

const bitchat::BitchatConsentPair& consentFuzzPair() {
    static const bitchat::BitchatConsentPair pair{std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c')};
    return pair;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    fuzz::refuseOnlyWithOwnErrors([&] {
        const bool accepted = bitchat::BitchatConsentRecord::decode(consentFuzzPair(), text);
        fuzz::require(bitchat::BitchatConsentRecord::encode(consentFuzzPair(), accepted) == text);
    });
    return 0;
}
