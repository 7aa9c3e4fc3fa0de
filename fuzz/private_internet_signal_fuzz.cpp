// Feeds arbitrary bytes to the parser of the private-internet agreement
// signals. A signal it takes is rebuilt from its fields and must be the
// input byte for byte, within the carrier's limit.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "fuzz/support/fuzz_private_internet.h"
#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/private_internet/private_internet_signal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ulvox::private_internet;
    const ulvox::ByteView input(data, size);
    std::optional<ParsedPrivateInternetSignal> signal;
    ulvox::fuzz::refuseOnlyWithOwnErrors(
        [&] { signal = parsePrivateInternetSignal(input, *ulvox::fuzz::fuzzInternetCurve()); });
    if (!signal) return 0;
    const ulvox::Bytes& bytes =
        std::visit([](const auto& parsed) -> const ulvox::Bytes& { return parsed.bytes(); }, *signal);
    ulvox::fuzz::require(size <= kMaximumAgreementBytes && bytes == ulvox::Bytes(input.begin(), input.end()));
    if (const auto* proposal = std::get_if<PrivateInternetProposal>(&*signal)) {
        ulvox::fuzz::require(!proposal->relays().empty() && proposal->relays().size() <= kMaximumProposalRelays &&
                             proposal->senderKey() != proposal->recipientKey());
    }
    return 0;
}
