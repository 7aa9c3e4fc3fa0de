// The Noise state between the local persona and one remote Bitchat peer:
// the handshake attempt in progress, the finished attempt whose channel is in
// use, when to renew a session, how to break ties when both sides start at
// once, how long to wait and how to recover after failures. Each attempt owns
// one owned Noise session and, once complete, one peer channel. The peer never
// touches the radio: handshake messages leave through the writer the caller
// passes with every call.
//
// Time is the protocol clock; a reading earlier than the previous one
// retires the peer for good.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_protocol/bitchat/bitchat_noise_budget.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/bitchat/bitchat_noise_key_source.h"
#include "ulvox_transport/bitchat/bitchat_owned_session.h"
#include "ulvox_transport/bitchat/bitchat_peer_channel.h"

namespace ulvox::bitchat {

class BitchatNoisePeer : public std::enable_shared_from_this<BitchatNoisePeer> {
public:
    // Whether the link and discovery generation carrying the peer's traffic
    // are still current; an exception counts as false.
    using InputTest = std::function<bool()>;
    // Hands a handshake message to the link; the test says whether the
    // message is still wanted.
    using Writer = std::function<void(ByteView message, const std::function<bool()>& stillWanted)>;
    using OwnedSessionFactory =
        std::function<std::shared_ptr<BitchatOwnedSession>(bool initiator, BitchatOwnedSession::Currency owns)>;

    enum class OwnershipRefusal {
        retiredBeforeClock,
        unownedAttempt,
        retiredAfterClock,
        peerRetired,
        deadline,
        sessionAge,
        ownershipCheck
    };

    static constexpr std::chrono::seconds kInitiatorDeadline{10};
    static constexpr std::chrono::seconds kResponderDeadline{20};
    static constexpr std::chrono::seconds kGrace{60};
    static constexpr std::chrono::seconds kTieBreakWindow{1};
    static constexpr std::chrono::milliseconds kRetryAfterFailure{200};
    static constexpr std::chrono::seconds kRetryAfterBudget{60};
    static constexpr std::chrono::seconds kRenewalAge{77760};
    static constexpr std::chrono::seconds kOwnershipAge{86400};
    static constexpr std::uint64_t kRenewalMessages = 900'000'000;
    static constexpr std::uint64_t kLastSendingMessages = 1'000'000'000;
    static constexpr std::size_t kLongestHandshakeMessage = 2048;

    // Without a factory, attempts own BitchatOwnedSession::create sessions
    // of the generation.
    static std::shared_ptr<BitchatNoisePeer> create(std::shared_ptr<BitchatNoiseBudget> budget,
                                                    ProtocolClockFunction clock, std::function<bool()> currency,
                                                    std::shared_ptr<BitchatNoiseKeySource> generation,
                                                    ByteView remotePeerId, OwnedSessionFactory factory = {});
    ~BitchatNoisePeer();
    BitchatNoisePeer(const BitchatNoisePeer&) = delete;
    BitchatNoisePeer& operator=(const BitchatNoisePeer&) = delete;

    void initiate(const InputTest& input, const Writer& writer);
    // The new channel when this message completed a handshake.
    std::shared_ptr<BitchatPeerChannel> receiveHandshake(ByteView bytes, const InputTest& input, const Writer& writer);
    // Both are null while the peer has no link.
    void maintain(const InputTest* input, const Writer* writer);

    bool current();
    std::shared_ptr<BitchatPeerChannel> sendingChannel();
    // The established channel, or during a responder takeover the old one.
    std::shared_ptr<BitchatPeerChannel> receivingChannel();
    // The pending responder attempt, compared by identity, or null.
    const void* responderToken();
    bool hasOwnedSessions() const { return !m_attempts.empty(); }
    // Closed, or retired for good by a failed check or a clock that went
    // back: every later operation is refused.
    bool retired() const { return m_retired; }
    void close(bool retry = false);

    // "before." or "after." and a refusal name, "physical", "physicalError".
    const std::optional<std::string>& inputRefusal() const { return m_inputRefusal; }
    const Bytes& remotePeerId() const { return m_remoteId; }

private:
    struct Attempt {
        bool initiator = false;
        std::optional<ProtocolTime> deadline;
        bool recovery = false;
        bool retired = false;
        std::shared_ptr<BitchatOwnedSession> owner;
        std::shared_ptr<BitchatNoiseSession> session;
        std::optional<ProtocolTime> preparedAt;
        std::shared_ptr<BitchatPeerChannel> channel;
    };
    using AttemptPtr = std::shared_ptr<Attempt>;

    BitchatNoisePeer(std::shared_ptr<BitchatNoiseBudget> budget, ProtocolClockFunction clock,
                     std::function<bool()> currency, std::shared_ptr<BitchatNoiseKeySource> generation, Bytes remoteId,
                     Bytes localId, OwnedSessionFactory factory);

    template <typename Body>
    auto run(Body&& body) -> decltype(body());
    void check();
    ProtocolTime now();
    bool owns(const AttemptPtr& attempt);
    bool input(const AttemptPtr& attempt, const InputTest& test);
    void requireInput(const AttemptPtr& attempt, const InputTest& test);
    AttemptPtr createAttempt(bool initiator, std::optional<ProtocolTime> deadline, bool recovery);
    void prepare(const AttemptPtr& attempt, const InputTest& test);
    void write(const AttemptPtr& attempt, ByteView message, const Writer& writer, const InputTest& test);
    void closeAttempt(const AttemptPtr& attempt);
    bool needsRekey(const AttemptPtr& attempt, ProtocolTime at) const;
    void requestRecovery(ProtocolTime at, std::chrono::microseconds delay);
    void clearRecovery();
    void restore(bool withRecovery);
    void failed(const AttemptPtr& attempt, bool identityMismatch);
    void startInitiator(const Writer& writer, const InputTest& test, std::shared_ptr<int> token);
    std::shared_ptr<BitchatPeerChannel> handshake(ByteView bytes, const InputTest& test, const Writer& writer);
    bool channelCurrent(const AttemptPtr& attempt) const;
    bool lower() const;

    std::shared_ptr<BitchatNoiseBudget> m_budget;
    ProtocolClockFunction m_clock;
    std::function<bool()> m_currency;
    std::shared_ptr<BitchatNoiseKeySource> m_generation;
    Bytes m_remoteId;
    Bytes m_localId;
    OwnedSessionFactory m_factory;

    std::vector<AttemptPtr> m_attempts;
    AttemptPtr m_pending;
    AttemptPtr m_established;
    AttemptPtr m_previous;
    AttemptPtr m_recoveryMarked;
    std::optional<ProtocolTime> m_lastReading;
    std::optional<ProtocolTime> m_takeoverDeadline;
    std::optional<ProtocolTime> m_graceEnd;
    std::optional<ProtocolTime> m_initiatorCompletion;
    std::optional<ProtocolTime> m_deferredRecovery;
    std::shared_ptr<int> m_recoveryToken;
    std::optional<ProtocolTime> m_recoveryNotBefore;
    bool m_turn = false;
    bool m_retired = false;
    bool m_closeDone = false;
    std::exception_ptr m_closeError;
    std::optional<OwnershipRefusal> m_lastRefusal;
    std::optional<std::string> m_inputRefusal;
};

}  // namespace ulvox::bitchat
