// BitchatPublicRoom: the account's view of the public Bitchat room, the
// broadcast conversation of everyone nearby. The discovery runtime makes one
// room per account while Bitchat mode is on, waits for ready(), binds it to
// the radio of each discovery generation in turn (attachRadio, closeRadio)
// and hands it every received public packet; the screens read its history
// pages and local choices and send texts, images and voice notes through it.
//
// The room is a coordinator over companions, each in its own file: the
// radio bindings with their ingress (bitchat_room_radio), the reception and
// admission of authors (bitchat_room_reception), the moderation stores,
// their pruning, loans and choices (bitchat_room_moderations), sending and
// the frame-byte reads (bitchat_room_sending), and the history and choice
// reads (bitchat_room_reads). The room meets the radio only through the
// callbacks of BitchatRoomRadioParts and the transport service only through
// BitchatRoomTransport.
//
// Currency latches: the room stops being current for good once retired, the
// database closed, the Bitchat history erased (a new generation) or the
// owner no longer current. Every operation that waits runs as a job of the
// room, so close() can wait for it. All calls run on the event loop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bitchat/bitchat_text_plan.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/bitchat/room/bitchat_room_types.h"

namespace ulvox {
class DatabaseService;
}

namespace ulvox::bitchat {

class BitchatHistoryStore;
class BitchatModerationLoan;
class BitchatPeerModeration;
class BitchatPublicCache;
class BitchatRoomJobs;
class BitchatRoomModerations;
class BitchatRoomRadio;
class BitchatRoomReads;
class BitchatRoomReception;
class BitchatRoomSending;

class BitchatPublicRoom : public std::enable_shared_from_this<BitchatPublicRoom> {
public:
    static constexpr const char* kOriginalAccount = "Public room requires its original account";
    static constexpr const char* kChoicesAccount = "Local choices require their original account";
    static constexpr const char* kRetired = "Original public room retired";
    static constexpr const char* kRadioMismatch = "Original public radio still owned or mismatched";
    static constexpr const char* kIngressBusy = "Original public ingress busy";
    static constexpr const char* kRadioRetired = "Original public radio retired";
    static constexpr const char* kNoHistory = "No original local history context";
    static constexpr const char* kUnavailableHistory = "Unavailable original history context";
    static constexpr const char* kChoicesOwned = "Original local choices still owned";

    // ArgumentError kOriginalAccount unless `database` is the transport's
    // history database and `account` the signed-in account; kChoicesAccount
    // for a recovery of another database or account.
    static std::shared_ptr<BitchatPublicRoom> create(std::string account, std::function<void()> changed,
                                                     std::function<bool()> ownerCurrent, DatabaseService& database,
                                                     std::function<bool()> imagePermission,
                                                     std::shared_ptr<BitchatPublicCache> publicMessages,
                                                     std::function<std::string()> nickname,
                                                     std::optional<BitchatRoomRecovery> recovery,
                                                     std::shared_ptr<BitchatRoomTransport> transport);
    ~BitchatPublicRoom();
    BitchatPublicRoom(const BitchatPublicRoom&) = delete;
    BitchatPublicRoom& operator=(const BitchatPublicRoom&) = delete;

    // --- currency and life ---------------------------------------------------
    bool current();
    // The database's Bitchat history generation is the one of construction.
    bool historyCurrent() const;
    void retire();
    bool closed() const { return m_closed; }
    // Retires, closes every binding, waits for jobs, loans and moderations,
    // closes the history store; single-flight.
    SharedResult<void> close();
    // Installs the history store of the account's newest persona and the
    // choices of the recovery; memoised.
    SharedResult<void> ready();
    // The unsaved choices of a closed room, or none. StateError
    // kChoicesOwned before close() has finished, kNoHistory without a store.
    std::optional<BitchatRoomRecovery> recovery();
    const std::string& account() const { return m_account; }
    // The room's own history store, once installed.
    std::shared_ptr<BitchatHistoryStore> history() const { return m_history; }

    // --- radio bindings ------------------------------------------------------
    // StateError kRadioMismatch while another binding is not yet closed or
    // when the parts do not belong together or to this room's account.
    std::shared_ptr<BitchatRoomRadio> attachRadio(BitchatRoomRadioParts parts);
    void retireRadio(const std::shared_ptr<BitchatRoomRadio>& radio);
    // Retires the binding, closes its ingress and waits for its jobs; memoised.
    SharedResult<void> closeRadio(const std::shared_ptr<BitchatRoomRadio>& radio);
    bool ownsRadio(const std::shared_ptr<BitchatRoomRadio>& radio);
    // The current radio while it is current; screens hold it to see a change.
    std::shared_ptr<BitchatRoomRadio> radioToken();
    bool canWrite();
    // Hands one public frame to the binding's ingress; true when something
    // new was stored. `source` names the link ("central:" + device id).
    // StateError kIngressBusy while the binding handles another frame.
    SharedResult<bool> receive(BitchatFrame frame, std::string source, std::function<bool()> admission,
                               std::shared_ptr<BitchatRoomRadio> radio);

    // --- authors -------------------------------------------------------------
    SharedResult<std::shared_ptr<BitchatPeerModeration>> moderation(std::string fingerprint);
    std::shared_ptr<BitchatPeerModeration> authorChoice(const std::string& author);
    bool publicAuthorAllowed(const std::string& author);
    bool canUseImages();

    // --- sending ---------------------------------------------------------------
    SharedResult<void> send(BitchatTextPlan plan, std::shared_ptr<SocialProfileAction> action);
    SharedResult<void> sendImage(std::shared_ptr<PreparedBitchatImage> image,
                                 std::shared_ptr<SocialProfileAction> action);
    SharedResult<void> sendVoice(std::shared_ptr<PreparedBitchatVoice> voice,
                                 std::shared_ptr<SocialProfileAction> action);
    // Latched checks for a screen about to prepare or read public images.
    std::function<bool()> captureImagePurpose();
    std::function<bool()> captureImageRead();
    SharedResult<std::int64_t> readImageFrameBytes();
    SharedResult<std::int64_t> readVoiceFrameBytes();

    // --- reading ---------------------------------------------------------------
    SharedResult<BitchatRoomHistoryPage> page(std::optional<std::int64_t> beforeSequence);
    // The row was written by this device's persona.
    static bool ownRow(const SqlRow& row);

    // --- local choices -----------------------------------------------------------
    // An absent flag keeps the store's present answer.
    SharedResult<void> choose(std::string author, std::shared_ptr<SocialProfileAction> action,
                              std::optional<bool> blocked, std::optional<bool> muted);
    SharedResult<void> restoreAuthor(std::string author, std::shared_ptr<SocialProfileAction> action);
    SharedResult<void> restoreChoice(std::string fingerprint, std::shared_ptr<SocialProfileAction> action);
    SharedResult<void> hide(std::string messageId, bool hidden, std::shared_ptr<SocialProfileAction> action);
    // From the fingerprint after `after` ("" for the first page), at most 256.
    SharedResult<std::vector<BitchatLocalChoice>> localChoices(std::string after);
    std::vector<BitchatPendingLocalChoice> pendingLocalChoices();
    std::vector<BitchatHiddenPerson> hiddenPeople();
    // ArgumentError "Invalid foreign Noise fingerprint" unless 64 lower-case
    // hexadecimal digits.
    std::shared_ptr<BitchatModerationLoan> borrowModeration(std::string fingerprint);

    static std::string hex(ByteView bytes);

private:
    BitchatPublicRoom() = default;

    void check();
    void installHistory(const std::string& persona);
    template <typename T>
    SharedResult<T> job(std::function<QCoro::Task<T>()> body, std::shared_ptr<BitchatRoomRadio> radio = {});
    void changed();
    SharedResult<void> startSend(const char* unavailable, std::function<QCoro::Task<void>(std::shared_ptr<BitchatRoomRadio>)> body);
    static QCoro::Task<void> readySteps(std::shared_ptr<BitchatPublicRoom> self);
    static QCoro::Task<void> closeSteps(std::shared_ptr<BitchatPublicRoom> self, SharedResult<void> result);
    static QCoro::Task<void> closeRadioSteps(std::shared_ptr<BitchatPublicRoom> self,
                                             std::shared_ptr<BitchatRoomRadio> radio, SharedResult<void> result);

    DatabaseService* m_database = nullptr;
    std::shared_ptr<BitchatPublicCache> m_publicMessages;
    std::shared_ptr<SocialProfileAction> m_images;
    std::optional<BitchatRoomRecovery> m_recovery;
    std::string m_account;
    std::shared_ptr<BitchatRoomTransport> m_transport;
    std::function<std::string()> m_nickname;
    std::function<void()> m_changed;
    std::function<bool()> m_ownerCurrent;
    std::int64_t m_generation = 0;
    std::shared_ptr<BitchatHistoryStore> m_history;
    // Replaced by every hide: captured image reads end with it.
    std::shared_ptr<const int> m_imageRevision = std::make_shared<const int>(0);
    std::shared_ptr<BitchatRoomRadio> m_radio;
    std::vector<std::shared_ptr<BitchatRoomRadio>> m_radios;
    std::optional<SharedResult<void>> m_ready;
    std::shared_ptr<BitchatRoomJobs> m_jobs;
    std::shared_ptr<BitchatRoomModerations> m_moderations;
    std::shared_ptr<BitchatRoomReception> m_reception;
    std::shared_ptr<BitchatRoomSending> m_sending;
    std::shared_ptr<BitchatRoomReads> m_reads;
    std::optional<SharedResult<void>> m_closing;
    bool m_sendingNow = false;
    bool m_retired = false;
    bool m_closed = false;
    bool m_checking = false;
};

}  // namespace ulvox::bitchat
