// Feeds arbitrary server bytes, cut into chunks by the input, to the relay
// socket's input budget and its framer as the socket does. Chunking never
// changes the budget's answer, and the framer never hands on a frame the
// budget should have refused.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/private_internet/relay_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ulvox::private_internet;
    ulvox::fuzz::FuzzInput input(data, size);
    const std::size_t chunk = 1 + input.byte() % 64;
    const ulvox::ByteView stream = input.rest();

    RelayInputBudget whole;
    const std::optional<int> wholeAnswer = whole.refusal(stream);

    RelayInputBudget budget;
    RelayWebSocketFramer framer;
    std::optional<int> answer;
    std::optional<int> framerAnswer;
    std::vector<RelayFrame> frames;
    for (std::size_t at = 0; at < stream.size() && !answer; at += chunk) {
        const auto piece = stream.subspan(at, std::min(chunk, stream.size() - at));
        answer = budget.refusal(piece);
        if (!answer && !framerAnswer) framerAnswer = framer.feed(piece, frames);
    }
    ulvox::fuzz::require(answer == wholeAnswer);
    for (const RelayFrame& frame : frames) ulvox::fuzz::require(frame.payload.size() <= kRelayInboundLimit);
    return 0;
}
