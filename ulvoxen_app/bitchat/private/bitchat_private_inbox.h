// BitchatPrivateInbox: what one Bitchat peer sends privately to the local
// persona, stored in the Bitchat history. It belongs to one private
// conversation, which hands it each text, image and voice note the peer's
// channel decrypted; the inbox checks that the content may be kept, drops
// duplicates and conflicting copies, writes it, reads the row back and
// answers a record of the received part for the courtesy receipts and the
// notices.
//
// Every step re-checks that the inbox, the channel and the consent are
// still the ones the receive began with and stops when they are not:
// nothing is written for a replaced conversation, a renewed channel or
// after the user changed the consent. Texts are kept from an accepted peer
// and, as a request, from one not yet answered; request texts are bounded
// (BitchatHistoryStore::recordPrivateRequest). Images and voice notes are
// kept only from an accepted peer that announced private files.
//
// One receive runs at a time; all calls run on the event loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_transport/bitchat/bitchat_peer_channel.h"
#include "ulvoxen_app/bitchat/history/bitchat_media_history.h"
#include "ulvoxen_app/bitchat/media/prepared_bitchat_media.h"
#include "ulvoxen_app/bitchat/private/bitchat_outbox_ports.h"

namespace ulvox::bitchat {

class BitchatHistoryStore;
class BitchatPrivateConsent;

// A latched currency: the predicate until it first answers false or throws.
class BitchatLatch {
public:
    BitchatLatch() = default;
    explicit BitchatLatch(std::function<bool()> predicate) : m_predicate(std::move(predicate)) {}
    bool current();
    void retire() { m_retired = true; }

private:
    std::function<bool()> m_predicate;
    bool m_retired = false;
    bool m_checking = false;
};

// A stored received text.
struct BitchatIncomingText {
    std::string messageId;
    std::string body;
    std::int64_t sequence = 0;
    // False when the row was stored before (a duplicate).
    bool recorded = false;
    BitchatLatch currency;

    bool current() { return currency.current(); }
};

// A stored received image or voice note.
struct BitchatIncomingMedia {
    BitchatMediaKey key;
    // The stable media id of the file name; receipts go only for parts
    // that have one.
    std::optional<std::string> receiptId;
    std::int64_t sequence = 0;
    bool recorded = false;
    BitchatLatch currency;

    bool current() { return currency.current(); }
    const std::string& id() const { return key.messageId; }
};
struct BitchatIncomingVoice : BitchatIncomingMedia {};
struct BitchatIncomingImage : BitchatIncomingMedia {};

// The conversation's word on one received part: nothing (refused) or a
// predicate that must keep answering true while the part is stored. `fresh`
// tells whether no row was stored for it yet.
using BitchatInboxAdmission =
    std::function<QCoro::Task<std::function<bool()>>(BitchatChannelEvent event, bool fresh)>;

struct BitchatPrivateInboxSetup {
    BitchatOutboxMode mode;
    BitchatInboxAdmission admitText;
    BitchatInboxAdmission admitImage;
    BitchatInboxAdmission admitVoice;
    std::shared_ptr<BitchatPrivateConsent> consent;
    // Whether the owning conversation is current.
    std::function<bool()> conversationCurrent;
    std::shared_ptr<BitchatHistoryStore> history;
    BitchatMediaOptimizer voiceMedia;
    BitchatMediaOptimizer imageMedia;
};

class BitchatPrivateInbox : public std::enable_shared_from_this<BitchatPrivateInbox> {
public:
    static constexpr const char* kStillOwned = "Original Bitchat inbox still owned";
    static constexpr const char* kPartRetired = "Original Bitchat incoming part retired";
    static constexpr const char* kResultRetired = "Original Bitchat incoming result retired";
    static constexpr const char* kVoiceInputRetired = "Original private voice input retired";
    static constexpr const char* kImageInputRetired = "Original private image input retired";
    static constexpr const char* kVoiceRetired = "Original Bitchat incoming voice retired";
    static constexpr const char* kImageRetired = "Original Bitchat incoming image retired";
    static constexpr const char* kForeignJournal = "Bitchat inbox needs its original journal";

    // ArgumentError kForeignJournal unless the history, the consent and the
    // mode belong to the same account, database and persona.
    static std::shared_ptr<BitchatPrivateInbox> create(BitchatPrivateInboxSetup setup);
    BitchatPrivateInbox(const BitchatPrivateInbox&) = delete;
    BitchatPrivateInbox& operator=(const BitchatPrivateInbox&) = delete;

    // Latches false.
    bool current();
    void retire() { m_retired = true; }
    bool receiving() const { return m_receiving; }

    // Null when nothing was kept. StateError kStillOwned while another
    // receive runs or once retired.
    SharedResult<std::shared_ptr<BitchatIncomingText>> receive(BitchatChannelEvent message);
    // `ingress` answers whether the packet's decryption context is still
    // the current one.
    SharedResult<std::shared_ptr<BitchatIncomingVoice>> receiveVoice(BitchatChannelEvent file,
                                                                     std::function<bool()> ingress);
    SharedResult<std::shared_ptr<BitchatIncomingImage>> receiveImage(BitchatChannelEvent file,
                                                                     std::function<bool()> ingress);

    // Retires, then completes once the running receive has ended; its
    // failure does not fail the close.
    SharedResult<void> close();

private:
    explicit BitchatPrivateInbox(BitchatPrivateInboxSetup setup);

    template <typename T>
    SharedResult<T> receiveOriginal(std::function<QCoro::Task<T>()> action);
    bool onChannel(const BitchatChannelEvent& event);
    static QCoro::Task<std::shared_ptr<BitchatIncomingText>> store(std::shared_ptr<BitchatPrivateInbox> self,
                                                                   BitchatChannelEvent event);
    template <typename Record>
    static QCoro::Task<std::shared_ptr<Record>> storeFile(std::shared_ptr<BitchatPrivateInbox> self,
                                                          BitchatChannelEvent event, std::function<bool()> ingress);

    BitchatOutboxMode m_mode;
    BitchatInboxAdmission m_admitText;
    BitchatInboxAdmission m_admitImage;
    BitchatInboxAdmission m_admitVoice;
    std::shared_ptr<BitchatPrivateConsent> m_consent;
    std::function<bool()> m_conversation;
    std::shared_ptr<BitchatHistoryStore> m_history;
    BitchatMediaOptimizer m_voiceMedia;
    BitchatMediaOptimizer m_imageMedia;
    std::int64_t m_generation = 0;
    Bytes m_localPeerId;
    std::optional<SharedResult<void>> m_closing;
    bool m_retired = false;
    bool m_checking = false;
    bool m_receiving = false;

public:
    // Last: destroyed first.
    TaskOwner m_jobs{kStillOwned};
};

}  // namespace ulvox::bitchat
