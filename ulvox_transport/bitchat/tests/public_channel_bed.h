// A public channel over a prepared local persona, with remote personas that
// sign the frames it receives, a key lookup the test steers and the
// rejections it reported.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_protocol/bitchat/bitchat_frame.h"
#include "ulvox_protocol/bitchat/bitchat_records.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_transport/bitchat/bitchat_persona.h"
#include "ulvox_transport/bitchat/bitchat_public_channel.h"

namespace ulvox::bitchat::public_test {

// Default for both the frame timestamps and the time of receiving, so a frame has age zero unless
// a test passes another time.
inline constexpr std::int64_t kNow = 1'760'000'000'000;

// A key pair from fixed bytes, whose signing the test can hold open.
class FixedKeyPair final : public BitchatKeyPair {
public:
    // The seed fills all 32 secret bytes, so equal seeds give equal keys. Just the member that
    // matches `kind` is filled, and the methods below tell the kinds apart by that.
    FixedKeyPair(Kind kind, std::uint8_t seed) : m_kind(kind) {
        const Bytes secret(32, seed);
        if (kind == Kind::x25519) {
            m_x25519.emplace(crypto::X25519KeyPair::fromPrivateKey(secret));
        } else {
            m_ed25519.emplace(crypto::Ed25519KeyPair::fromSeed(secret));
        }
    }
    Kind kind() const override { return m_kind; }
    Bytes publicKey() const override { return m_x25519 ? m_x25519->publicKey : m_ed25519->publicKey; }
    bool destroyed() const override { return m_destroyed; }
    // Sets the flag and leaves the keys in place, so a test can see that destruction was asked
    // for.
    void destroy() override { m_destroyed = true; }
    // Takes the message by value because the coroutine may be suspended at the gate after the
    // caller's buffer is gone.
    QCoro::Task<Bytes> sign(Bytes message) override {
        if (hold) {
            // A copy in the coroutine keeps the awaited result alive if the test resets `hold`
            // during the wait.
            const SharedResult<void> gate = *hold;
            co_await gate;
        }
        // Requires an ed25519 pair; the optional is empty in an x25519 one.
        co_return crypto::ed25519Sign(*m_ed25519, message);
    }
    // An ed25519 pair answers with an empty view.
    ByteView secretKey() const override { return m_x25519 ? m_x25519->privateKey.view() : ByteView{}; }

    // While set, sign() waits for this result. A test can change state in between and then let the
    // signing finish.
    std::optional<SharedResult<void>> hold;

private:
    Kind m_kind;
    std::optional<crypto::X25519KeyPair> m_x25519;
    std::optional<crypto::Ed25519KeyPair> m_ed25519;
    bool m_destroyed = false;
};

// Keeps the concrete key pairs beside the persona that uses them, so a test can set `hold` or read
// destroyed() on the very objects the persona signs with.
struct TestPersona {
    std::shared_ptr<FixedKeyPair> noise;
    std::shared_ptr<FixedKeyPair> signing;
    std::shared_ptr<BitchatPersona> persona;
    std::shared_ptr<const BitchatPersonaSnapshot> snapshot;
};

// The noise key takes `seed` and the signing key `seed + 1`, so personas that must differ in both
// need seeds at least two apart.
inline TestPersona makePersona(std::uint8_t seed) {
    TestPersona made;
    made.noise = std::make_shared<FixedKeyPair>(BitchatKeyPair::Kind::x25519, seed);
    made.signing = std::make_shared<FixedKeyPair>(BitchatKeyPair::Kind::ed25519, static_cast<std::uint8_t>(seed + 1));
    const auto noise = made.noise;
    const auto signing = made.signing;
    // The factories hand out the pairs made above rather than new ones, which is what ties
    // TestPersona's fields to the persona.
    made.persona = BitchatPersona::withKeyFactories(
        [] { return true; },
        [noise]() -> QCoro::Task<std::shared_ptr<BitchatKeyPair>> { co_return noise; },
        [signing]() -> QCoro::Task<std::shared_ptr<BitchatKeyPair>> { co_return signing; });
    // Preparation runs to its end here, before the snapshot is read on the next line.
    test::runTask(test::awaitResult(made.persona->prepare()));
    made.snapshot = made.persona->snapshot();
    return made;
}

// The frame as a link would deliver it.
inline BitchatFrame received(ByteView bytes) {
    // Decoding from bytes makes the tests work on what survives the wire, not on a frame object
    // built locally.
    auto frame = BitchatFrame::tryDecode(bytes);
    if (!frame) throw std::runtime_error("test frame does not decode");
    return *frame;
}

inline BitchatFrame signedBy(const TestPersona& who, const BitchatFrame& frame) {
    const BitchatFrame signedFrame = test::runTask(who.persona->sign(frame, [] { return true; }));
    return received(signedFrame.bytes());
}

// The sender id is the signer's own peer id, so sender and signature belong together.
inline BitchatFrame signedV1(const TestPersona& who, BitchatType type, ByteView payload, std::int64_t timestamp = kNow) {
    return signedBy(who, BitchatFrame::v1(payload, who.snapshot->peerId, timestamp, 7, static_cast<int>(type)));
}

inline Bytes announcementOf(const TestPersona& who, const std::string& nickname = "Ada") {
    return BitchatAnnouncement::local(nickname, who.snapshot->noiseKey, std::nullopt, who.snapshot->signingKey)
        .encode();
}

inline BitchatFilePacket localFile() {
    // The content starts with the JPEG signature bytes, in keeping with the name and the media
    // type given.
    return BitchatFilePacket::local(Bytes{0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3}, "img_a.jpg", "image/jpeg");
}

inline Bytes filePacket() { return localFile().encode(); }

inline BitchatFrame signedFile(const TestPersona& who, ByteView packet, std::int64_t timestamp = kNow) {
    return signedBy(who, BitchatFrame::fileTransfer(packet, who.snapshot->peerId, timestamp));
}

// The channel's callbacks hold `this` and read the fields on each call, so a test steers the
// channel by assigning to them. This is also why the bed cannot be copied.
struct ChannelBed {
    ChannelBed() {
        channel = BitchatPublicChannel::create(
            [this] { return ownerCurrent; }, [this] { return sending; },
            [this](Bytes sender) -> QCoro::Task<std::shared_ptr<BitchatPublicKeyRead>> {
                // Counted before the gate, so a test can see that a lookup has begun while it is
                // still held open.
                ++lookups;
                if (lookupGate) {
                    const SharedResult<void> gate = *lookupGate;
                    co_await gate;
                }
                // `lookup` is read after the wait, so an answer changed while the gate was closed
                // is the one returned.
                co_return lookup(sender);
            },
            local.snapshot, local.persona,
            [this](BitchatIngressRejection rejection) { rejections.push_back(rejection); });
    }
    ChannelBed(const ChannelBed&) = delete;
    ChannelBed& operator=(const ChannelBed&) = delete;

    std::optional<BitchatPublicEvent> receive(const BitchatFrame& frame, std::int64_t now = kNow,
                                              bool withFile = true) {
        // An empty check stands for a caller that takes no files; it differs from a check that
        // returns false.
        BitchatPublicChannel::Check file;
        if (withFile) file = [] { return true; };
        return test::runTask(channel->receive(frame, now, [] { return true; }, file));
    }

    TestPersona local = makePersona(0x10);
    TestPersona remote = makePersona(0x20);
    TestPersona other = makePersona(0x30);
    bool ownerCurrent = true;
    bool sending = true;
    int lookups = 0;
    std::optional<SharedResult<void>> lookupGate;
    // The keys the lookup answers with; none by default.
    std::function<std::shared_ptr<BitchatPublicKeyRead>(const Bytes&)> lookup = [](const Bytes&) {
        // A read without keys that is itself current: the sender is simply unknown.
        return std::make_shared<BitchatPublicKeyRead>(nullptr, [] { return true; });
    };
    std::vector<BitchatIngressRejection> rejections;
    // Declared last and so destroyed first, while the fields its callbacks read still exist.
    std::shared_ptr<BitchatPublicChannel> channel;
};

// A read holding the persona's keys, current while `live` holds.
inline std::shared_ptr<BitchatPublicKeyRead> keysOf(const TestPersona& who, std::function<bool()> live = [] {
    return true;
}) {
    // The keys and the read share one predicate, so when it turns false both stop being current
    // together.
    auto keys = std::make_shared<BitchatPublicKeys>(live, who.snapshot->noiseKey, who.snapshot->signingKey);
    return std::make_shared<BitchatPublicKeyRead>(std::move(keys), live);
}

}  // namespace ulvox::bitchat::public_test
