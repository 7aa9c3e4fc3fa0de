// The private side of the Bitchat discovery runtime: one
// BitchatPersonaPrivates per persona generation. It owns the private peers
// of the persona (one per remote peer id that talks Noise with it, at most
// 256 in the whole runtime), binds the persona's private history to the
// runtime's current room, accepts the Noise packets addressed to the
// persona, starts private sessions on the user's request, and binds a
// private conversation and outbox to every channel a session yields.
//
// Everything runs on the event loop; every asynchronous step re-checks its
// owner (the data epoch, the network generation and its route token, the
// channel) after each wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/bitchat/bitchat_records.h"
#include "ulvoxen_app/bitchat/history/bitchat_media_history.h"
#include "ulvoxen_app/bitchat/private/bitchat_early_ciphers.h"
#include "ulvoxen_app/bitchat/private/bitchat_outbox_ports.h"
#include "ulvoxen_app/bitchat/private/bitchat_private_notices.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_runtime_ports.h"

namespace ulvox {
class SocialProfileAction;
}

namespace ulvox::bitchat {

class BitchatDiscoveryGeneration;
class BitchatDiscoveryRuntime;
class BitchatHistoryStore;
struct BitchatHistoryPage;
class BitchatNoiseBudget;
class BitchatNoisePeer;
class BitchatPersonaPrivates;
class BitchatPrivateConversation;
class BitchatPrivateOutbox;
class BitchatPrivatePeer;

struct BitchatPrivateSideOptions {
    // The account's mode as the conversation and the outbox take it.
    std::function<BitchatOutboxMode()> mode;
    // The room as the conversation and the outbox see it; by default the
    // real public room behind the runtime's room binding.
    std::function<std::shared_ptr<BitchatOutboxRoom>(const std::shared_ptr<BitchatRoom>&)> outboxRoom;
    // Each new notice of a received private text, for the notification
    // side; none drops them (they are still listed in the shared notices).
    std::function<void(std::shared_ptr<BitchatPrivateNotice>)> notice;
    // Asks the notification side to look at its Bitchat notification again
    // once notices were withdrawn.
    std::function<void()> refreshNotices;
    // The capability bits this device announces in its peer state: it takes
    // private files (0x100) and retries their parts (0x200). A peer sends
    // images and voice notes only to a state with 0x100, and this device
    // keeps those of a peer only while the peer's state has it.
    std::uint64_t capabilities = BitchatPeerState::kAcceptsFiles | BitchatPeerState::kRetriesFiles;
};

// What all private generations of one runtime share.
struct BitchatPrivateShared {
    // Private peers in the whole runtime, and how many of them may be
    // strangers: peers the user has neither accepted nor opened a
    // conversation with. The rest is kept for the peers the user talks to.
    static constexpr std::size_t kPeers = 256;
    static constexpr std::size_t kStrangerPeers = 192;

    BitchatPrivateShared() = default;
    explicit BitchatPrivateShared(std::function<void()> refreshNotices) : notices(std::move(refreshNotices)) {}

    // Strangers among the live peers of every private generation.
    std::size_t strangers() const;
    // Whether a live peer of any private generation is one the user talks
    // to, for the Noise budget.
    bool knows(ByteView peerId) const;

    std::size_t peers = 0;
    // Every private generation made for the runtime, held weakly.
    std::vector<std::weak_ptr<BitchatPersonaPrivates>> generations;
    BitchatEarlyCiphers early;
    BitchatPrivateNotices notices;
    std::shared_ptr<BitchatNoiseBudget> budget;
};

class BitchatPersonaPrivates final : public BitchatPrivateGeneration,
                                     public std::enable_shared_from_this<BitchatPersonaPrivates> {
public:
    static constexpr const char* kDataRetired = "Original private data opening retired";
    static constexpr const char* kOpeningUnavailable = "Original private opening unavailable";
    static constexpr const char* kRetryRetired = "Original private Retry retired";
    static constexpr const char* kReservation = "Private peer reservation unavailable";

    BitchatPersonaPrivates(BitchatPrivateContext context, BitchatPrivateSideOptions options,
                           std::shared_ptr<BitchatPrivateShared> shared);
    ~BitchatPersonaPrivates() override;

    QCoro::Task<void> bindData(std::shared_ptr<BitchatRoom> room) override;
    std::shared_ptr<BitchatRoom> boundRoom() override { return m_room; }
    QCoro::Task<void> maintain() override;
    QCoro::Task<void> receive(BitchatFrame frame, BitchatGate check) override;
    QCoro::Task<std::shared_ptr<BitchatPublicKeyRead>> publicKeys(Bytes peerId) override;
    bool retired() const override { return m_retired; }
    void retire() override;
    void retireData() override;
    QCoro::Task<void> closeData() override;
    SharedResult<void> close(bool retry) override;

    bool current();
    bool dataCurrent();
    // The network generation of the current run for this persona
    // generation, while both are current.
    std::shared_ptr<BitchatDiscoveryGeneration> network();
    // The user's request to talk to a nearby peer; `gesture` is claimed by
    // the caller and answers whether it still stands.
    QCoro::Task<void> initiate(std::string peerHex, BitchatGate gesture);
    std::shared_ptr<BitchatPrivateConversation> conversation(const std::string& peerHex);
    std::shared_ptr<BitchatPrivateOutbox> outbox(const std::shared_ptr<BitchatPrivateConversation>& conversation);
    // A handshake of the peer runs, or a session is open while no
    // conversation is shown yet.
    bool connecting(const std::string& peerHex);
    // The first failure recorded for the peer, or none.
    std::exception_ptr failure(const std::string& peerHex);
    // Forgets it: the user's own choice about the peer (an unblock) starts
    // its story over, and what was refused while it was blocked is no
    // failure of the connection to show.
    void forgetFailure(const std::string& peerHex);
    // The Noise peer the peer of the id holds now, or null.
    std::shared_ptr<BitchatNoisePeer> noisePeer(const std::string& peerHex);
    const std::shared_ptr<const int>& dataEpoch() const { return m_dataEpoch; }
    const std::shared_ptr<BitchatHistoryStore>& history() const { return m_history; }
    // The account's mode now, with fresh read and image captures.
    BitchatOutboxMode mode() const { return m_options.mode ? m_options.mode() : BitchatOutboxMode{}; }
    std::size_t peerCount() const { return m_peers.size(); }
    // Live peers of this generation the user neither accepted nor opened a
    // conversation with.
    std::size_t strangerCount() const;
    // Whether the live peer of the id is one the user talks to.
    bool knows(const std::string& peerHex) const;
    const std::string& ownPeer() const { return m_ownHex; }
    // What every private generation of the runtime shares.
    const std::shared_ptr<BitchatPrivateShared>& shared() const { return m_shared; }

private:
    friend class BitchatPrivatePeer;

    // The live peer of the id, made when missing and the runtime has room;
    // `initiated` marks it as one the user opened a conversation with.
    // Without room the oldest stranger that is not busy gives its place.
    std::shared_ptr<BitchatPrivatePeer> peer(ByteView peerId, bool initiated = false);
    bool dropOldestStranger();
    void pruneEarly();
    QCoro::Task<void> retireIdle(std::shared_ptr<BitchatPrivatePeer> peer);
    static QCoro::Task<void> closeDataSteps(std::shared_ptr<BitchatPersonaPrivates> self, SharedResult<void> done);
    static QCoro::Task<void> closeSteps(std::shared_ptr<BitchatPersonaPrivates> self, bool retry,
                                        SharedResult<void> done);

    BitchatPrivateContext m_context;
    BitchatRuntimeHost& m_runtime;
    BitchatPrivateSideOptions m_options;
    std::shared_ptr<BitchatPrivateShared> m_shared;
    std::string m_ownHex;
    std::vector<std::pair<std::string, std::shared_ptr<BitchatPrivatePeer>>> m_peers;
    std::shared_ptr<BitchatRoom> m_room;
    std::shared_ptr<BitchatOutboxRoom> m_outboxRoom;
    std::shared_ptr<BitchatHistoryStore> m_history;
    std::shared_ptr<const int> m_dataEpoch = std::make_shared<const int>(0);
    bool m_retired = false;
    bool m_dataBound = false;
    bool m_closeFailed = false;
    std::optional<SharedResult<void>> m_closing;
    std::optional<SharedResult<void>> m_dataClosing;

public:
    // Last: destroyed first.
    TaskOwner m_tasks{"Original private generation retired"};
};

// The private side for BitchatRuntimeOptions::privateSide.
BitchatPrivateSide bitchatPrivateSide(BitchatPrivateSideOptions options);

// What the Bitchat screens ask of the runtime about private conversations,
// over the private side of its active persona generation. A companion of
// the runtime (which cannot know the private side's types): it holds the
// runtime weakly and answers nothing once it is gone.
class BitchatPrivateServices {
public:
    static constexpr const char* kPersonaMissing = "Original private persona unavailable";
    static constexpr const char* kPrivateMediaOnly = "Expected a private media address";

    explicit BitchatPrivateServices(std::weak_ptr<BitchatDiscoveryRuntime> runtime)
        : m_runtime(std::move(runtime)) {}

    // The private side of the active persona generation, or none.
    std::shared_ptr<BitchatPersonaPrivates> privateGeneration() const;
    std::shared_ptr<BitchatPrivateConversation> privateConversation(const std::string& peerHex) const;
    std::shared_ptr<BitchatPrivateOutbox> privateOutbox(
        const std::shared_ptr<BitchatPrivateConversation>& conversation) const;
    bool privateConnecting(const std::string& peerHex) const;
    std::exception_ptr privateFailure(const std::string& peerHex) const;
    void forgetPrivateFailure(const std::string& peerHex) const;
    // The user's gesture, claimed once. StateError kPersonaMissing without a
    // private side; the opening's own errors.
    QCoro::Task<void> startPrivate(std::string peerHex, std::shared_ptr<SocialProfileAction> action) const;
    // Holds while the same private side stays bound under the same data
    // epoch; latches false.
    BitchatGate capturePrivateRead() const;
    // BitchatHistoryRetired(operation, "owner") without a bound private
    // side; the history store's own errors.
    QCoro::Task<BitchatHistoryPage> privateThreads(std::optional<std::int64_t> beforeSequence,
                                                   BitchatGate read) const;
    QCoro::Task<BitchatHistoryPage> privateThreadPage(std::optional<std::int64_t> beforeSequence, BitchatGate read,
                                                      std::string persona, std::string noise) const;
    // A stored private image or voice note, none when nothing is stored
    // under the key. ArgumentError kPrivateMediaOnly for a key of another
    // scope, before any other check; BitchatHistoryRetired(operation,
    // "owner") without a bound private side, and for an image,
    // ("privateImage", "purpose") while the account may not use images;
    // the history's own errors (BitchatHistoryConflict when the stored
    // bytes do not verify).
    QCoro::Task<std::optional<BitchatStoredImage>> privateImage(BitchatMediaKey key, BitchatGate read) const;
    QCoro::Task<std::optional<BitchatStoredVoice>> privateVoice(BitchatMediaKey key, BitchatGate read) const;
    // The latest current notice of every private peer of the runtime, in
    // the order the peers first raised one; none without a private side.
    std::vector<std::shared_ptr<BitchatPrivateNotice>> privateNotices() const;
    // Retires the notices of that conversation under every persona, then
    // asks the notification side once to refresh.
    void withdrawPrivateNotices(const std::string& noise) const;

private:
    std::weak_ptr<BitchatDiscoveryRuntime> m_runtime;
};

}  // namespace ulvox::bitchat
