// BitchatPublicIngress: where every public Bitchat packet of one radio
// binding ends. It owns a receive-only public channel, which checks the
// packet and its signature, and a public cache of what this binding already
// took; it asks the room to admit the author, checks and prepares images and
// voice notes, and records the result in the history of the binding's
// persona. Each receive answers whether something new was stored.
//
// One receive runs at a time. The ingress is current while its radio
// binding is and neither its own cache nor the room's is retired; the first
// false answer retires it for good.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bitchat/bitchat_frame.h"
#include "ulvox_protocol/bitchat/bitchat_ingress_diagnostics.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvox_transport/bitchat/bitchat_public_cache.h"
#include "ulvox_transport/bitchat/bitchat_public_channel.h"
#include "ulvoxen_app/bitchat/history/bitchat_history_store.h"
#include "ulvoxen_app/bitchat/media/prepared_bitchat_media.h"

namespace ulvox::bitchat {

class BitchatPersona;
struct BitchatPersonaSnapshot;

class BitchatPublicIngress : public std::enable_shared_from_this<BitchatPublicIngress> {
public:
    static constexpr const char* kOriginalJournal = "Bitchat public ingress needs its original journal";
    static constexpr const char* kStillOwned = "Bitchat public ingress still owned";
    static constexpr const char* kRetired = "Original Bitchat public ingress retired";
    static constexpr const char* kEventRetired = "Original public event retired";
    static constexpr const char* kAdmissionRetired = "Original public admission retired";
    static constexpr const char* kVoiceRetired = "Original public voice retired";
    static constexpr const char* kImageRetired = "Original public image retired";

    // Whether the room's admission of one author still holds.
    using Admission = std::function<bool()>;
    // The room's admission of the event's author (by Noise fingerprint), or
    // none when the room refuses it; it may wait for the author's choices.
    using Admit = std::function<QCoro::Task<std::optional<Admission>>(const BitchatPublicEvent& event,
                                                                      const std::string& fingerprint)>;
    // The keys the private side of the generation knows for an 8-byte id.
    using PrivateKeys = std::function<QCoro::Task<std::shared_ptr<BitchatPublicKeyRead>>(Bytes peerId)>;

    // ArgumentError kOriginalJournal unless `snapshot` is the persona's
    // current snapshot, the store belongs to `account` and the store's
    // persona is the snapshot's peer id. The store must outlive the ingress.
    static std::shared_ptr<BitchatPublicIngress> create(
        std::string account, Admit admit, std::function<bool()> radioCurrent,
        std::shared_ptr<BitchatIngressDiagnostics> diagnostics, PrivateKeys privateKeys, BitchatHistoryStore& history,
        BitchatMediaOptimizer imagePreparer, std::function<bool()> canUseImages,
        std::shared_ptr<const BitchatPersonaSnapshot> snapshot, std::shared_ptr<BitchatPublicCache> roomCache,
        std::shared_ptr<BitchatPersona> persona, BitchatMediaOptimizer voicePreparer);
    BitchatPublicIngress(const BitchatPublicIngress&) = delete;
    BitchatPublicIngress& operator=(const BitchatPublicIngress&) = delete;

    bool current();
    bool retired() const { return m_retired; }
    // True when something new was stored. StateError kStillOwned while
    // another receive runs or once retired.
    QCoro::Task<bool> receive(BitchatFrame frame, std::int64_t nowMilliseconds, std::function<bool()> purpose);
    // The senders whose announcements this binding holds.
    std::vector<std::string> retainedHintAuthors();
    void retire();
    // Retires, then waits for the receives in flight and the channel's close.
    SharedResult<void> close();

private:
    struct Persisting;

    BitchatPublicIngress() = default;

    void check();
    void reject(BitchatIngressRejection rejection);
    QCoro::Task<std::shared_ptr<BitchatPublicKeyRead>> keys(Bytes peerId);
    QCoro::Task<bool> persist(BitchatPublicEvent event);
    QCoro::Task<bool> persistSteps(BitchatPublicEvent event, std::shared_ptr<Persisting> state);
    static QCoro::Task<void> runClose(std::shared_ptr<BitchatPublicIngress> self, SharedResult<void> result);

    std::string m_account;
    Admit m_admit;
    std::function<bool()> m_radioCurrent;
    std::shared_ptr<BitchatIngressDiagnostics> m_diagnostics;
    PrivateKeys m_privateKeys;
    BitchatHistoryStore* m_history = nullptr;
    BitchatMediaOptimizer m_imagePreparer;
    BitchatMediaOptimizer m_voicePreparer;
    std::shared_ptr<SocialProfileAction> m_images;
    std::shared_ptr<BitchatPublicCache> m_roomCache;
    std::shared_ptr<BitchatPublicCache> m_cache;
    std::shared_ptr<BitchatPublicChannel> m_channel;
    std::map<std::uint64_t, SharedResult<void>> m_inFlight;
    std::uint64_t m_nextReceive = 0;
    bool m_retired = false;
    bool m_checking = false;
    bool m_busy = false;
    std::optional<SharedResult<void>> m_closing;
};

}  // namespace ulvox::bitchat
