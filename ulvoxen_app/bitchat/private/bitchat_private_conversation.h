// BitchatPrivateConversation: the local side of one private Bitchat
// conversation, one local persona with one peer over the peer's current
// encrypted channel. The private peer makes it when a channel to the peer
// is established and hands it every private text, image and voice note
// that arrives; it stores them through its inbox, keeps a short memory of
// what it received (at most 100 parts) and sends courtesy receipts: a
// delivered receipt as soon as a part is stored and the consent is
// accepted, a read receipt when the screen shows the part. It owns the
// consent of the pair, its own history store and a loan of the peer's
// moderation from the room, and carries the outbox the private peer
// attaches.
//
// The conversation is current while the Bitchat history it was made under
// stands, the account may read Bitchat, its owner still receives on this
// channel, the room is current, the persona keeps its snapshot, the channel
// and the moderation loan are current and the peer is not blocked; the
// first false answer retires it for good.
//
// All calls run on the event loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_transport/bitchat/bitchat_peer_channel.h"
#include "ulvoxen_app/bitchat/private/bitchat_private_consent.h"
#include "ulvoxen_app/bitchat/private/bitchat_private_inbox.h"

namespace ulvox::bitchat {

class BitchatHistoryStore;
class BitchatModerationLoan;
class BitchatPeerModeration;
class BitchatPersonaGeneration;
class BitchatPrivateOutbox;
struct BitchatPersonaSnapshot;

// Writes encrypted receipt bytes to the peer as one private packet while
// `still` answers true.
using BitchatReceiptWriter = std::function<QCoro::Task<void>(Bytes bytes, std::function<bool()> still)>;

struct BitchatPrivateConversationSetup {
    BitchatOutboxMode mode;
    // The private runtime's word on received texts, images and voice notes.
    BitchatInboxAdmission admitText;
    BitchatInboxAdmission admitImage;
    BitchatInboxAdmission admitVoice;
    // A route to the peer exists and its sending channel is this channel.
    std::function<bool()> sendRoute;
    std::function<void()> changed;
    std::shared_ptr<BitchatPeerChannel> channel;
    // The Noise message budget admits one more message to the peer.
    std::function<bool()> allowMessage;
    // The private peer still receives on this channel in the same route
    // generation.
    std::function<bool()> receiveRoute;
    BitchatMediaOptimizer voiceMedia;
    BitchatMediaOptimizer imageMedia;
    // The local persona's generation; its snapshot now is the
    // conversation's.
    std::shared_ptr<BitchatPersonaGeneration> generation;
    std::optional<BitchatPrivateConsentRecovery> recovery;
    std::shared_ptr<BitchatOutboxRoom> room;
    BitchatReceiptWriter write;
};

// The memory of one received part.
struct BitchatReceivedPart {
    std::shared_ptr<BitchatIncomingText> text;
    std::shared_ptr<BitchatIncomingMedia> media;
    bool deliveredSent = false;
    bool readSent = false;
    // Replaced on every receive of the part.
    std::shared_ptr<const int> revision = std::make_shared<const int>(0);

    // The text's message id, else the file's receipt id.
    std::string id() const;
    bool current();
};

class BitchatPrivateConversation : public std::enable_shared_from_this<BitchatPrivateConversation> {
public:
    static constexpr const char* kRetired = "Original private conversation retired";
    static constexpr const char* kNoHistory = "No original local history context";
    static constexpr const char* kForeignAccount = "Private conversation requires its original account";
    static constexpr const char* kIngressOwned = "Original private ingress still owned";
    static constexpr const char* kAttachOwned = "Original outbox attachment still owned";
    static constexpr const char* kAttachMismatch = "Original conversation/outbox binding mismatch";
    static constexpr const char* kStillOwned = "Original private conversation still owned";
    static constexpr std::size_t kRememberedParts = 100;

    // StateError kNoHistory when the room has no history; ArgumentError
    // kForeignAccount when the room's account or database is not the
    // mode's; the consent's errors.
    static std::shared_ptr<BitchatPrivateConversation> create(BitchatPrivateConversationSetup setup);
    ~BitchatPrivateConversation();
    BitchatPrivateConversation(const BitchatPrivateConversation&) = delete;
    BitchatPrivateConversation& operator=(const BitchatPrivateConversation&) = delete;

    // Latches false.
    bool current();
    void retire();

    // Made once: loads the peer's moderation and the stored consent.
    SharedResult<void> ready();
    BitchatConsentState state();
    bool requested();
    std::optional<bool> pendingChoice() const { return m_consent->pendingChoice(); }
    // The peer's Noise fingerprint and the local persona (the history's).
    const std::string& fingerprint() const;
    const std::string& localPersona() const;
    const std::shared_ptr<BitchatPeerChannel>& channel() const { return m_channel; }
    const std::shared_ptr<BitchatPrivateConsent>& consent() const { return m_consent; }
    const std::shared_ptr<BitchatPrivateOutbox>& outbox() const { return m_outbox; }
    // The peer moderation's notification token: false once the user mutes
    // or blocks the peer. None before ready has loaded the moderation.
    std::function<bool()> captureNotification();
    bool closed() const { return m_closed; }
    std::size_t rememberedParts() const { return m_texts.size() + m_voices.size() + m_images.size(); }

    // The smallest sequence of the peer's stored texts, or none.
    SharedResult<std::optional<std::int64_t>> firstIncomingSequence(std::function<bool()> guard);

    // The private peer's receives; `ingress` answers whether the packet's
    // decryption context is still the current one. StateError
    // kIngressOwned while another receive runs or once retired.
    SharedResult<std::shared_ptr<BitchatIncomingText>> receive(BitchatChannelEvent message,
                                                               std::function<bool()> ingress);
    SharedResult<std::shared_ptr<BitchatIncomingImage>> receiveImage(BitchatChannelEvent file,
                                                                     std::function<bool()> ingress);
    SharedResult<std::shared_ptr<BitchatIncomingVoice>> receiveVoice(BitchatChannelEvent file,
                                                                     std::function<bool()> ingress);

    // StateError kAttachOwned while another attachment runs or once
    // retired; ArgumentError kAttachMismatch for an outbox of another room,
    // peer or persona, or while another open outbox is attached.
    void attachOutbox(std::shared_ptr<BitchatPrivateOutbox> outbox);
    // The user's decision; a refusal stops the outbox's queue at once, an
    // acceptance sends the delivered receipts held back so far.
    SharedResult<void> decide(bool accept, std::shared_ptr<BitchatConsentAction> action);
    // A read receipt for a received part the screen shows while `visible`
    // answers true; false when the part is unknown, lapsed or read.
    SharedResult<bool> read(std::string messageId, std::function<bool()> visible);
    SharedResult<bool> readImage(std::string messageId, std::function<bool()> visible);
    SharedResult<bool> readVoice(std::string messageId, std::function<bool()> visible);
    std::shared_ptr<const int> receivedRevision(const std::string& messageId);
    std::shared_ptr<const int> receivedImageRevision(const std::string& messageId);
    std::shared_ptr<const int> receivedVoiceRevision(const std::string& messageId);
    // After close: the choice still to be stored. StateError kStillOwned
    // before close has finished.
    std::optional<BitchatPrivateConsentRecovery> recovery() const;
    SharedResult<void> close();

private:
    using Parts = std::vector<std::pair<std::string, std::shared_ptr<BitchatReceivedPart>>>;

    explicit BitchatPrivateConversation(BitchatPrivateConversationSetup setup);
    void init();
    bool checks();
    void check();
    template <typename T>
    SharedResult<T> job(std::function<QCoro::Task<T>()> action);
    std::function<bool()> currency();
    BitchatInboxAdmission gate(BitchatInboxAdmission peer);
    bool reserveCourtesy();
    static std::shared_ptr<BitchatReceivedPart> find(const Parts& parts, const std::string& id);
    std::shared_ptr<const int> revisionIn(const Parts& parts, const std::string& id);
    static QCoro::Task<bool> courtesy(std::shared_ptr<BitchatPrivateConversation> self,
                                      std::shared_ptr<BitchatReceivedPart> part, bool read,
                                      std::function<bool()> visible);
    static QCoro::Task<void> flushDelivery(std::shared_ptr<BitchatPrivateConversation> self);
    template <typename Record>
    SharedResult<std::shared_ptr<Record>> receiveFile(BitchatChannelEvent file, std::function<bool()> ingress,
                                                      bool image);
    SharedResult<bool> readFile(std::string messageId, std::function<bool()> visible, bool image);
    static QCoro::Task<void> finishClose(std::shared_ptr<BitchatPrivateConversation> self, SharedResult<void> pending);

    BitchatOutboxMode m_mode;
    BitchatInboxAdmission m_admitText;
    BitchatInboxAdmission m_admitImage;
    BitchatInboxAdmission m_admitVoice;
    std::function<bool()> m_sendRoute;
    std::function<void()> m_changed;
    std::shared_ptr<BitchatPeerChannel> m_channel;
    std::function<bool()> m_allowMessage;
    std::function<bool()> m_receiveRoute;
    BitchatMediaOptimizer m_voiceMedia;
    BitchatMediaOptimizer m_imageMedia;
    std::shared_ptr<BitchatPersonaGeneration> m_generation;
    std::shared_ptr<const BitchatPersonaSnapshot> m_snapshot;
    std::optional<BitchatPrivateConsentRecovery> m_recoveryIn;
    std::shared_ptr<BitchatOutboxRoom> m_room;
    BitchatReceiptWriter m_write;
    std::int64_t m_historyGeneration = 0;

    std::shared_ptr<BitchatPrivateConsent> m_consent;
    std::shared_ptr<BitchatHistoryStore> m_history;
    std::shared_ptr<BitchatModerationLoan> m_loan;
    std::shared_ptr<BitchatPrivateInbox> m_inbox;
    std::shared_ptr<BitchatPeerModeration> m_moderation;
    std::function<bool()> m_moderationAccess;
    std::shared_ptr<BitchatPrivateOutbox> m_outbox;

    Parts m_texts;
    Parts m_voices;
    Parts m_images;
    std::shared_ptr<BitchatReceivedPart> m_courtesyPart;
    std::optional<SharedResult<void>> m_courtesyDone;
    std::function<bool()> m_ingress;
    std::optional<SharedResult<void>> m_readyMemo;
    std::optional<SharedResult<void>> m_closeMemo;
    bool m_retired = false;
    bool m_checking = false;
    bool m_ingressRunning = false;
    bool m_courtesyRunning = false;
    bool m_closed = false;
    bool m_attaching = false;

public:
    // Last: destroyed first.
    TaskOwner m_jobs{kRetired};
    TaskOwner m_tasks{kRetired};
};

}  // namespace ulvox::bitchat
