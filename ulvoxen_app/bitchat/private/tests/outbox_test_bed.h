// The bed of the private outbox tests: the encrypted Bitchat history of
// one account, a persona cycle whose persona holds the fixed Noise key of
// the consent channels, a room that lends a real peer moderation, an
// accepted consent on the local end of a completed in-memory handshake,
// and a route whose writers record every packet and answer the outbox's
// before-dispatch call as the test scripts it. The peer's end of the
// channel opens what was written and sends receipts and peer states back.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_protocol/bitchat/bitchat_text_plan.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_transport/bitchat/bitchat_key_pair.h"
#include "ulvox_transport/bitchat/bitchat_persona.h"
#include "ulvox_transport/bitchat/bitchat_persona_cycle.h"
#include "ulvoxen_app/bitchat/history/tests/history_test_bed.h"
#include "ulvoxen_app/bitchat/moderation/bitchat_peer_moderation.h"
#include "ulvoxen_app/bitchat/private/bitchat_private_consent.h"
#include "ulvoxen_app/bitchat/private/bitchat_private_outbox.h"
#include "ulvoxen_app/bitchat/private/tests/consent_test_channels.h"
#include "ulvoxen_app/bitchat/room/bitchat_moderation_loan.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox::bitchat::outbox_testing {

using history_testing::kAccount;

// A result's error, expected of type E with `message`.
template <typename E, typename T>
void expectFailure(const SharedResult<T>& result, const std::string& message) {
    // E has to be named by the caller, while T is deduced from the result.
    test::expectTaskError<E>(test::awaitResult(result), message);
}

// A result's marker exception.
template <typename E, typename T>
void expectMarker(const SharedResult<T>& result) {
    // Compares the type alone, where expectFailure compares the message as well.
    EXPECT_THROW(test::runTask(test::awaitResult(result)), E);
}
inline const std::string kOwner(64, 'a');

// A persona's Noise key made from fixed bytes, as the platform's would be.
class FixedNoiseKey final : public BitchatKeyPair {
public:
    explicit FixedNoiseKey(std::shared_ptr<const crypto::X25519KeyPair> pair) : m_pair(std::move(pair)) {}
    Kind kind() const override { return Kind::x25519; }
    // After destroy() the key reads as empty bytes instead of throwing. The pair itself is left
    // intact, because the bed's channels share it.
    Bytes publicKey() const override { return m_destroyed ? Bytes{} : m_pair->publicKey; }
    bool destroyed() const override { return m_destroyed; }
    void destroy() override { m_destroyed = true; }
    // There is no co_await or co_return here, so this is a plain function and the error is thrown
    // at the call, not when the task is awaited.
    QCoro::Task<Bytes> sign(Bytes) override { throw ArgumentError("Expected a Bitchat Ed25519 key"); }
    // The view points into the shared pair, so it must not be used after this key object has let
    // go of it.
    ByteView secretKey() const override { return m_destroyed ? ByteView{} : m_pair->privateKey.view(); }

private:
    std::shared_ptr<const crypto::X25519KeyPair> m_pair;
    bool m_destroyed = false;
};

// The room's loan of the peer's moderation, over a moderation of its own.
struct TestLoan {
    std::shared_ptr<BitchatModerationLoan> loan;
    // Kept beside the loan so that the bed's destructor can close it.
    std::shared_ptr<BitchatPeerModeration> m_moderation;
    // Counts how often the loan ran its release callback, for tests that check a loan was given
    // back.
    int closes = 0;
};

// Lends a fresh moderation over the same store at each call and remembers every loan in order.
// Setting isCurrent to false makes the room, its loans and their moderations refuse together,
// since their gates read that one flag.
class TestRoom final : public BitchatOutboxRoom {
public:
    bool current() override { return isCurrent; }
    BitchatHistoryStore* history() override { return store.get(); }
    std::shared_ptr<BitchatModerationLoan> borrowModeration(const std::string& fingerprint) override {
        auto moderation = BitchatPeerModeration::create([this] { return isCurrent; }, store, fingerprint);
        auto held = std::make_shared<TestLoan>();
        held->m_moderation = moderation;
        // The callback is stored in the loan and the loan in this object, so a strong capture
        // would be a cycle and neither would be freed.
        const std::weak_ptr<TestLoan> weak = held;
        held->loan = std::make_shared<BitchatModerationLoan>(
            [this] { return isCurrent; }, fingerprint, [weak](const std::shared_ptr<BitchatModerationLoan>&) {
                if (const auto self = weak.lock()) ++self->closes;
            });
        // The loan is handed out before the moderation has loaded and is filled when loading ends.
        // The moderation enters the coroutine as a parameter, because parameters are copied into
        // its frame while the captures of a temporary lambda would be gone after the first
        // suspension.
        held->loan->start(SharedResult<std::shared_ptr<BitchatPeerModeration>>::fromTask(
            [](std::shared_ptr<BitchatPeerModeration> lent) -> QCoro::Task<std::shared_ptr<BitchatPeerModeration>> {
                const auto loading = lent->ready();
                co_await loading;
                co_return lent;
            }(moderation)));
        loans.push_back(held);
        return held->loan;
    }

    bool isCurrent = true;
    std::shared_ptr<BitchatHistoryStore> store;
    std::vector<std::shared_ptr<TestLoan>> loans;
};

// One packet a route writer was given.
struct WrittenPacket {
    bool file = false;
    Bytes ciphertext;
    // True only when the writer called the outbox's before-dispatch check and got yes; packets
    // refused by the script or by the live check are recorded with false.
    bool dispatched = false;
};

// Builds the store, the persona cycle and the feature store, then lets a test make outboxes and
// consents that it closes again at the end. Most answers given to the outbox read public-looking
// flags of the fixture, so a test can change a flag in the middle of a run and the next check sees
// it.
class OutboxBed : public history_testing::HistoryBed {
protected:
    OutboxBed() {
        room->store = std::make_shared<BitchatHistoryStore>(kAccount, [] { return true; }, *m_service, "00000000000000ff");
        // The cycle's clock follows the bed's millisecond counter in microseconds: 5 ms reads as
        // 5,000.
        cycle = BitchatPersonaCycle::withFactory(
            [this] { return ProtocolTime(std::chrono::microseconds(m_nowMs * 1000)); },
            [this](std::function<bool()> live) {
                const auto fixed = channels.localStatic;
                // The Noise key is the channels' local static key, so that the persona and the
                // finished handshake agree on who is speaking. The signing key comes from the
                // persona's usual Ed25519 factory.
                return BitchatPersona::withKeyFactories(
                    std::move(live),
                    [fixed]() -> QCoro::Task<std::shared_ptr<BitchatKeyPair>> {
                        co_return std::make_shared<FixedNoiseKey>(fixed);
                    },
                    BitchatPersona::ed25519Factory());
            },
            [] { return true; }, [this] { return epoch; },
            [](std::shared_ptr<BitchatPersonaGeneration>) -> QCoro::Task<void> { co_return; });
        // setup() and makeConsent() read the active generation, so the cycle has to be maintained
        // before a test runs. A constructor cannot use an ASSERT macro, as that returns a
        // value-less return.
        EXPECT_TRUE(await(cycle->maintain()));
        features = std::make_shared<FeatureStore>(*m_service);
    }
    ~OutboxBed() override {
        // Users are closed before what they use: outboxes, consents and lent moderations first,
        // then the history store, and the persona cycle last.
        for (const auto& outbox : outboxes) await(outbox->close());
        for (const auto& held : consents) await(held->close());
        for (const auto& loan : room->loans) await(loan->m_moderation->close());
        await(room->store->close());
        await(cycle->close());
    }

    std::string remoteNoise() const { return consent_testing::fingerprintOf(channels.peerStatic->publicKey); }

    BitchatPrivateOutboxSetup setup() {
        BitchatPrivateOutboxSetup made;
        made.mode = BitchatOutboxMode{kAccount, kOwner, m_service.get(), [this] { return canRead; },
                                      [this] { return imagesAllowed; }};
        made.changed = [this] {
            // Counted before the hook runs, so the hook already sees the new number.
            ++changes;
            if (hookChanged) hookChanged();
        };
        made.ownerCurrent = [this] { return ownerCurrent; };
        made.cycle = cycle;
        made.remoteNoise = remoteNoise();
        made.generation = cycle->active();
        made.room = room;
        made.voiceMedia = [this](std::shared_ptr<const AttachmentSource> source,
                                 AttachmentPurpose) -> QCoro::Task<std::shared_ptr<const AttachmentSource>> {
            // With reencodedVoice set, admission receives those bytes under a new name; otherwise
            // the source comes back unchanged.
            if (reencodedVoice) co_return std::make_shared<NamedMemoryFile>(*reencodedVoice, "prepared");
            co_return source;
        };
        // Makes predictable, distinct ids from a counter, low byte first: call 1 starts 01 00 and
        // call 258 starts 02 01, the rest being zero. It writes two bytes, so count must be at
        // least 2.
        made.random = [this](std::size_t count) {
            ++ids;
            Bytes bytes(count, 0);
            bytes[0] = static_cast<std::uint8_t>(ids);
            bytes[1] = static_cast<std::uint8_t>(ids >> 8);
            return bytes;
        };
        return made;
    }
    // Returns an outbox that may still be loading; callers await ready() themselves. It is
    // remembered for closing in the destructor.
    std::shared_ptr<BitchatPrivateOutbox> makeOutbox() {
        auto outbox = BitchatPrivateOutbox::create(setup());
        outboxes.push_back(outbox);
        return outbox;
    }

    // Builds a consent on the local channel and settles it at once, accepted or refused, so the
    // caller never sees it undecided. Each one is remembered for the destructor.
    std::shared_ptr<BitchatPrivateConsent> makeConsent(bool accept = true) {
        BitchatPrivateConsentSetup made;
        made.account = kOwner;
        made.channel = channels.channel;
        made.current = [] { return true; };
        const auto generation = cycle->active();
        made.persona = [generation]() -> std::shared_ptr<const void> { return generation->snapshot(); };
        made.snapshot = {generation->snapshot(), channels.localStatic->publicKey};
        made.store = BitchatConsentStore::over(features);
        auto created = BitchatPrivateConsent::create(std::move(made));
        consents.push_back(created);
        await(created->ready());
        await(created->decide(accept, std::make_shared<BitchatConsentAction>([] { return true; })));
        return created;
    }

    BitchatOutboxRoute route(std::shared_ptr<BitchatPrivateConsent> with) {
        BitchatOutboxRoute made;
        made.routeAvailable = [this] { return routeUp; };
        made.allowMessage = [this] { return budgetLeft; };
        made.consent = std::move(with);
        made.readFrameBytes = [this]() -> QCoro::Task<std::int64_t> { co_return frameBytes; };
        // A new object for each route, so routes differ by link address even when they share a
        // consent.
        made.link = std::make_shared<int>(++links);
        made.writeText = [this](ByteView bytes, const std::function<bool()>& live,
                                const std::function<bool()>& before) { write(false, bytes, live, before); };
        made.writeFile = [this](ByteView bytes, const std::function<bool()>& live,
                                const std::function<bool()>& before) { write(true, bytes, live, before); };
        return made;
    }
    // Plays the radio for one packet. Each packet takes the next scripted answer, and an empty
    // script means yes. With the script {false, true}, the first packet is recorded without
    // dispatch and the second goes on to the outbox's own checks.
    void write(bool file, ByteView bytes, const std::function<bool()>& live, const std::function<bool()>& before) {
        WrittenPacket packet{file, Bytes(bytes.begin(), bytes.end()), false};
        bool lets = true;
        if (!script.empty()) {
            lets = script.front();
            script.pop_front();
        }
        // The order matters: before() is not called after a refusal, so the outbox is not told of
        // a dispatch that did not happen.
        if (lets && live()) packet.dispatched = before();
        written.push_back(std::move(packet));
        // Runs after the packet is recorded, so the hook can inspect it in written.
        if (afterWrite) afterWrite();
    }

    // A ready outbox bound to an accepted consent.
    std::shared_ptr<BitchatPrivateOutbox> boundOutbox() {
        // The outbox is loaded before it is bound, and the consent is kept in the member that
        // rebind() uses.
        auto outbox = makeOutbox();
        await(outbox->ready());
        consent = makeConsent();
        await(outbox->bind(route(consent)));
        return outbox;
    }
    void rebind(const std::shared_ptr<BitchatPrivateOutbox>& outbox) { await(outbox->bind(route(consent))); }

    static std::shared_ptr<SocialProfileAction> gesture() {
        return std::make_shared<SocialProfileAction>([] { return true; });
    }
    static BitchatTextPlan plan(const std::string& text) { return BitchatTextPlan::privateMessage(text); }

    // What the peer opened of the dispatched packets, in order.
    std::vector<BitchatChannelEvent> delivered() {
        std::vector<BitchatChannelEvent> events;
        const BitchatPeerChannel::Gate files = [] { return true; };
        // The cursor survives between calls, so each call returns just the packets written since
        // the last one and none is offered to the peer twice.
        for (; opened < written.size(); ++opened) {
            if (!written[opened].dispatched) continue;
            auto event = channels.peerChannel->receive(written[opened].ciphertext, [] { return true; }, &files);
            EXPECT_TRUE(event.has_value());
            if (event) events.push_back(std::move(*event));
        }
        return events;
    }
    // The peer's receipt as the local channel turns it into an event.
    BitchatChannelEvent receipt(const std::string& messageId, bool read = false) {
        // Goes through the peer's real channel, so the receipt is encrypted and opened like one
        // from the radio.
        auto event = channels.channel->receive(
            channels.peerChannel->sendReceipt(read ? BitchatReceiptKind::read : BitchatReceiptKind::delivered,
                                              messageId),
            [] { return true; });
        EXPECT_TRUE(event && event->receipt);
        return *event;
    }
    bool receive(const std::shared_ptr<BitchatPrivateOutbox>& outbox, const std::string& messageId, bool read = false) {
        // The flag is read when the outbox asks, not when the receipt is made.
        return await(outbox->receiveReceipt(receipt(messageId, read), [this] { return receiptsWanted; }));
    }
    // The peer announces its capabilities; files go only to a peer with 0x100.
    void announce(std::uint64_t capabilities) {
        const auto signing = crypto::Ed25519KeyPair::generate();
        if (!introduced) {
            // The peer takes files only from a device that announced it
            // takes them too.
            introduced = true;
            auto back = channels.peerChannel->receive(channels.channel->sendPeerState(0x300, signing.publicKey),
                                                      [] { return true; });
            EXPECT_FALSE(back.has_value());
        }
        auto event = channels.channel->receive(channels.peerChannel->sendPeerState(capabilities, signing.publicKey),
                                               [] { return true; });
        EXPECT_FALSE(event.has_value());
    }

    // The stored outgoing row of a part: state and attempts.
    std::pair<std::int64_t, std::int64_t> row(const std::string& messageId) {
        auto statement = m_service->database().prepare(
            "SELECT state, attempts FROM bitchat_private_messages WHERE message_id = ?1 AND outgoing = 1");
        statement.bindAll(messageId);
        // The pair {-1, -1} tells a missing row from a stored one.
        if (!statement.step()) return {-1, -1};
        return {statement.integer(0), statement.integer(1)};
    }
    std::vector<std::string> outgoingIds() {
        auto statement =
            m_service->database().prepare("SELECT message_id FROM bitchat_private_messages WHERE outgoing = 1 "
                                          "ORDER BY sequence");
        std::vector<std::string> found;
        while (statement.step()) found.push_back(statement.text(0));
        return found;
    }

    // Declared first among these members and so destroyed last, after the consents and outboxes
    // that use the channels.
    consent_testing::ConsentChannels channels;
    std::int64_t epoch = 1;
    std::shared_ptr<BitchatPersonaCycle> cycle;
    std::shared_ptr<TestRoom> room = std::make_shared<TestRoom>();
    std::shared_ptr<FeatureStore> features;
    std::shared_ptr<BitchatPrivateConsent> consent;
    std::vector<std::shared_ptr<BitchatPrivateOutbox>> outboxes;
    std::vector<std::shared_ptr<BitchatPrivateConsent>> consents;
    std::deque<bool> script;
    std::vector<WrittenPacket> written;
    // Index of the first written packet that delivered() has not looked at yet.
    std::size_t opened = 0;
    bool introduced = false;
    bool canRead = true;
    bool imagesAllowed = true;
    bool ownerCurrent = true;
    bool routeUp = true;
    bool budgetLeft = true;
    bool receiptsWanted = true;
    // What the route reports as the frame size when the outbox asks for it.
    std::int64_t frameBytes = 512;
    // What preparing a voice note again at admission gives, when set.
    std::optional<Bytes> reencodedVoice;
    int changes = 0;
    // Run on every change notice and after every write.
    std::function<void()> hookChanged;
    std::function<void()> afterWrite;
    int ids = 0;
    int links = 0;
};

}  // namespace ulvox::bitchat::outbox_testing
