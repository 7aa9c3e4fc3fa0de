// Drives two session handshakes through Noise XX with a sequence of steps
// taken off the input, as a link between them would deliver, lose, damage
// or forge their messages. Each step is one byte, then what it needs:
//   0  deliver the message in flight as it is
//   1  deliver it with one byte flipped: position, then mask
//   2  deliver it cut short: new length
//   3  drop it
//   4  deliver a forged message instead: length, then its bytes
//   5  deliver the message in flight again to the side that sent it
// Steps are read until the input ends. Only the protocol's own errors may
// come out, and two sides that both complete agree on the verification code
// and the recognition secret.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/session_handshake.h"

namespace {

namespace session_handshake_fuzz {

using ulvox::Bytes;
using ulvox::ByteView;
using ulvox::fuzz::FuzzInput;
using ulvox::fuzz::FuzzParty;
using ulvox::fuzz::fuzzIdentity;
using ulvox::fuzz::require;

struct Side {
    explicit Side(const ulvox::MeshIdentity& own) : identity(own) {}

    const ulvox::MeshIdentity& identity;
    ulvox::SessionHandshake handshake;
    std::optional<std::string> expectedRecipient;
    bool failed = false;
    bool complete = false;
    std::string code;
    Bytes recognition;
};

ulvox::SessionHandshake::HelloBuilder hello() {
    return [](const Bytes& key) {
        return ulvox::ValueMap{{"version", 4}, {"key", ulvox::base64Encode(key)}, {"nonce", ulvox::base64Encode(Bytes(32, 0x5a))}};
    };
}

// The Noise payload of a handshake frame.
Bytes payloadOf(const Bytes& frame) {
    const auto parsed = ulvox::BinaryCodec::parse(frame);
    require(parsed.type == static_cast<int>(ulvox::BinaryFrameType::noiseHandshake));
    return Bytes(parsed.payload.begin(), parsed.payload.end());
}

// Hands a message to a side; answers the frame it sends back, if any.
std::optional<Bytes> deliver(Side& side, ByteView message) {
    if (side.failed) return std::nullopt;
    try {
        auto step = side.handshake.receive(message, [&side] { return side.expectedRecipient; });
        if (step.complete) {
            require(!side.complete);
            require(step.verificationCode.size() == 6);
            require(step.recognitionSecret.size() == 32);
            side.complete = true;
            side.code = step.verificationCode;
            side.recognition.assign(step.recognitionSecret.view().begin(), step.recognitionSecret.view().end());
        }
        if (step.reply) return payloadOf(*step.reply);
    } catch (const ulvox::Error&) {
        // A side that refused a message opens no session on this attempt.
        side.failed = true;
    }
    return std::nullopt;
}

}  // namespace session_handshake_fuzz

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace session_handshake_fuzz;
    if (size > 4096) return 0;
    Side a(fuzzIdentity(FuzzParty::alice));
    Side b(fuzzIdentity(FuzzParty::bob));
    a.expectedRecipient = b.identity.publicKeys().get("recipient").asText();
    b.expectedRecipient = a.identity.publicKeys().get("recipient").asText();
    a.handshake.prepareReveal(a.identity, hello());
    b.handshake.prepareReveal(b.identity, hello());
    a.handshake.acceptCommitment(b.handshake.localCommitment());
    b.handshake.acceptCommitment(a.handshake.localCommitment());
    const auto revealOfB = a.handshake.acceptReveal(
        Bytes(b.handshake.localReveal().begin(), b.handshake.localReveal().end()));
    const auto revealOfA = b.handshake.acceptReveal(
        Bytes(a.handshake.localReveal().begin(), a.handshake.localReveal().end()));
    require(!b.handshake.connect(false, b.identity, revealOfA).has_value());
    const auto first = a.handshake.connect(true, a.identity, revealOfB);
    require(first.has_value());

    // The message in flight and the side it is for.
    std::optional<Bytes> inFlight = payloadOf(*first);
    Side* to = &b;
    Side* from = &a;
    FuzzInput input(data, size);
    while (!input.rest().empty()) {
        const auto step = input.byte() % 6;
        std::optional<Bytes> delivered;
        Side* target = to;
        switch (step) {
            case 0: delivered = inFlight; break;
            case 1: {
                delivered = inFlight;
                const auto at = input.byte();
                const auto mask = input.byte();
                if (delivered && !delivered->empty()) (*delivered)[at % delivered->size()] ^= mask;
                break;
            }
            case 2: {
                delivered = inFlight;
                const auto length = input.byte();
                if (delivered && length < delivered->size()) delivered->resize(length);
                break;
            }
            case 3: inFlight.reset(); continue;
            case 4: delivered = input.bytes(input.byte()); break;
            case 5:
                delivered = inFlight;
                target = from;
                break;
        }
        if (!delivered) continue;
        const auto reply = deliver(*target, *delivered);
        if (reply) {
            inFlight = reply;
            from = target;
            to = target == &a ? &b : &a;
        } else if (target == to) {
            inFlight.reset();
        }
    }
    if (a.complete && b.complete) {
        require(a.code == b.code);
        require(a.recognition == b.recognition);
    }
    return 0;
}
