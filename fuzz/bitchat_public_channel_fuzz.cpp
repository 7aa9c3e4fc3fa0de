// Feeds arbitrary bytes to a Bitchat public channel's receive as a link
// delivers them, under a fixed key set: the local persona (X25519 private key
// of 32 bytes 0x11, Ed25519 seed of 32 bytes 0x12) and one known remote
// sender (X25519 private key 0x21, Ed25519 seed 0x22). The first input byte
// picks the setting: bit 0 gives the receive a file purpose, bit 1 makes the
// key lookup answer the remote sender's keys (else no keys); the rest is the
// packet, received at 1 760 000 000 000 ms. A bad packet never raises; an
// event matches its packet's type and is current; a rejection is reported
// only for a public file of another sender.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <QEventLoop>
#include <QCoroTask>

#include "fuzz/support/fuzz_application.h"
#include "ulvox_protocol/bitchat/bitchat_frame.h"
#include "ulvox_protocol/bitchat/bitchat_records.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_transport/bitchat/bitchat_persona.h"
#include "ulvox_transport/bitchat/bitchat_public_channel.h"

namespace {

using ulvox::Bytes;
using ulvox::bitchat::BitchatKeyPair;

// A fixed time instead of the system clock keeps a run repeatable: the same input meets the same
// receive time on each replay.
constexpr std::int64_t kBitchatPublicFuzzNow = 1'760'000'000'000;

// Key pair held in memory for the local persona. Exactly one of the two optionals is filled, the
// one matching the kind, and the accessors choose by which one that is.
class BitchatPublicFuzzKey final : public BitchatKeyPair {
public:
    BitchatPublicFuzzKey(Kind kind, std::uint8_t seed) : m_kind(kind) {
        const Bytes secret(32, seed);
        if (kind == Kind::x25519) {
            m_x25519.emplace(ulvox::crypto::X25519KeyPair::fromPrivateKey(secret));
        } else {
            m_ed25519.emplace(ulvox::crypto::Ed25519KeyPair::fromSeed(secret));
        }
    }
    Kind kind() const override { return m_kind; }
    // Falls through to the Ed25519 pair without a check, which holds because the constructor fills
    // one or the other.
    Bytes publicKey() const override { return m_x25519 ? m_x25519->publicKey : m_ed25519->publicKey; }
    bool destroyed() const override { return false; }
    // Does nothing, since the one persona and its keys serve every input of the process.
    void destroy() override {}
    // Must be called on an Ed25519 pair only: an X25519 pair leaves the dereferenced optional
    // empty. The message is taken by value, so the coroutine owns its bytes.
    QCoro::Task<Bytes> sign(Bytes message) override { co_return ulvox::crypto::ed25519Sign(*m_ed25519, message); }
    // The view borrows from this object and must not outlive it; an Ed25519 pair gives an empty
    // view.
    ulvox::ByteView secretKey() const override { return m_x25519 ? m_x25519->privateKey.view() : ulvox::ByteView{}; }

private:
    Kind m_kind;
    std::optional<ulvox::crypto::X25519KeyPair> m_x25519;
    std::optional<ulvox::crypto::Ed25519KeyPair> m_ed25519;
};

// Shared by the waiting function and the coroutine that wakes it, so the loop exists until both
// have let go of it.
struct BitchatPublicFuzzRun {
    QEventLoop loop;
    bool done = false;
};

// Sets the flag before quitting the loop, so a task that finishes without suspending is noticed
// even though no loop runs yet.
QCoro::Task<void> bitchatPublicFuzzDrive(std::shared_ptr<BitchatPublicFuzzRun> state, QCoro::Task<void> task) {
    co_await task;
    state->done = true;
    state->loop.quit();
}

void bitchatPublicFuzzRun(QCoro::Task<void> task) {
    auto state = std::make_shared<BitchatPublicFuzzRun>();
    // QCoro tasks start at once, and the coroutine goes on after its returned task object is
    // dropped; the shared state carries the result.
    bitchatPublicFuzzDrive(state, std::move(task));
    // A quit sent before exec is lost, so entering the loop for a finished task would wait
    // forever.
    if (!state->done) state->loop.exec();
}

QCoro::Task<void> bitchatPublicFuzzAwait(ulvox::SharedResult<void> result) { co_await result; }

struct BitchatPublicFuzzHarness {
    std::shared_ptr<ulvox::bitchat::BitchatPersona> persona;
    Bytes remoteNoise;
    Bytes remoteSigning;
    Bytes remoteId;

    BitchatPublicFuzzHarness() {
        using ulvox::bitchat::BitchatPersona;
        persona = BitchatPersona::withKeyFactories(
            [] { return true; },
            []() -> QCoro::Task<std::shared_ptr<BitchatKeyPair>> {
                co_return std::make_shared<BitchatPublicFuzzKey>(BitchatKeyPair::Kind::x25519, 0x11);
            },
            []() -> QCoro::Task<std::shared_ptr<BitchatKeyPair>> {
                co_return std::make_shared<BitchatPublicFuzzKey>(BitchatKeyPair::Kind::ed25519, 0x12);
            });
        bitchatPublicFuzzRun(bitchatPublicFuzzAwait(persona->prepare()));
        if (!persona->snapshot()) __builtin_trap();
        remoteNoise = ulvox::crypto::X25519KeyPair::fromPrivateKey(Bytes(32, 0x21)).publicKey;
        remoteSigning = ulvox::crypto::Ed25519KeyPair::fromSeed(Bytes(32, 0x22)).publicKey;
        // Derived from the Noise public key, so a packet has to carry this very id as its sender
        // for the key lookup to find the keys.
        remoteId = ulvox::bitchat::bitchatPeerId(remoteNoise);
    }
};

// The application has to come first, because building the harness may run an event loop. The
// harness is built on the first call and then reused, so persona state carries over between
// inputs.
BitchatPublicFuzzHarness& bitchatPublicFuzzHarness() {
    ulvox::fuzz::quietApplication();
    static BitchatPublicFuzzHarness harness;
    return harness;
}

void bitchatPublicFuzzCheck(const ulvox::bitchat::BitchatPublicEvent& event, bool withFile) {
    using ulvox::bitchat::BitchatPublicKind;
    const int type = event.frame.type();
    if (!event.current()) __builtin_trap();
    switch (event.kind) {
    case BitchatPublicKind::announce:
        if (type != 1 || !event.announcement || !event.announcement->matchesPeerId(event.frame.sender())) {
            __builtin_trap();
        }
        break;
    case BitchatPublicKind::message:
        if (type != 2 || !event.text || event.text->size() > 65535 || !ulvox::isValidUtf8(*event.text)) {
            __builtin_trap();
        }
        break;
    case BitchatPublicKind::leave:
        if (type != 3) __builtin_trap();
        break;
    case BitchatPublicKind::file:
        if (type != 34 || !withFile || !event.file || event.file->content().empty()) __builtin_trap();
        break;
    }
}

// The frame is taken by value and lives in the coroutine across suspensions.
QCoro::Task<void> bitchatPublicFuzzReceive(ulvox::bitchat::BitchatFrame frame, bool withFile, bool known) {
    using namespace ulvox::bitchat;
    BitchatPublicFuzzHarness& harness = bitchatPublicFuzzHarness();
    const bool foreignFile = frame.type() == 34 && !ulvox::sameBytes(frame.sender(), harness.persona->snapshot()->peerId);
    bool reported = false;
    // A new channel for each input, so nothing the channel itself holds passes to the next one.
    // The callbacks capture locals by reference, which stay alive while the receive is awaited
    // here.
    const auto channel = BitchatPublicChannel::create(
        [] { return true; }, [] { return false; },
        [&harness, known](Bytes sender) -> QCoro::Task<std::shared_ptr<BitchatPublicKeyRead>> {
            std::shared_ptr<BitchatPublicKeys> keys;
            // Any other sender, or a cleared bit 1, still gets an answer, but one with null keys.
            if (known && sender == harness.remoteId) {
                keys = std::make_shared<BitchatPublicKeys>([] { return true; }, harness.remoteNoise,
                                                           harness.remoteSigning);
            }
            co_return std::make_shared<BitchatPublicKeyRead>(std::move(keys), [] { return true; });
        },
        harness.persona->snapshot(), harness.persona, [&reported](BitchatIngressRejection) { reported = true; });
    // Left empty, the check tells the receive that there is no file purpose; a file event then
    // fails the event check.
    BitchatPublicChannel::Check file;
    if (withFile) file = [] { return true; };
    try {
        QCoro::Task<std::optional<BitchatPublicEvent>> receiving =
            channel->receive(frame, kBitchatPublicFuzzNow, [] { return true; }, file);
        const std::optional<BitchatPublicEvent> event = co_await std::move(receiving);
        if (event) bitchatPublicFuzzCheck(*event, withFile);
    } catch (...) {
        // With every check holding, no packet may make the receive raise.
        __builtin_trap();
    }
    // Checked in one direction only: a type 34 packet from another sender may pass unreported, but
    // a report for a type 2 packet, or for a file under the persona's own id, traps.
    if (reported && !foreignFile) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    (void)bitchatPublicFuzzHarness();
    // Bits 2 to 7 are ignored: 0x03 gives a file purpose and known keys, 0x02 the keys alone, and
    // 0x04 neither.
    const bool withFile = (data[0] & 1) != 0;
    const bool known = (data[0] & 2) != 0;
    const auto frame = ulvox::bitchat::BitchatFrame::tryDecode(ulvox::ByteView(data + 1, size - 1));
    if (!frame) return 0;
    bitchatPublicFuzzRun(bitchatPublicFuzzReceive(*frame, withFile, known));
    return 0;
}
