// The state of one private Bitchat outbox that its companions share: who
// it speaks for and to, its currency, the runners of its jobs and of its
// one exclusive operation, the queue, the receipt slots, the binding and
// the drafts. BitchatPrivateOutbox (bitchat_private_outbox.h) is the one
// public face; the flush (bitchat_outbox_flush.h), the receipts
// (bitchat_outbox_receipts.h), the text admission
// (bitchat_outbox_text_admission.h) and the media admission
// (bitchat_outbox_media_admission.h) work on this state.
//
// Everything runs on the one event loop; there are no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/bitchat/bitchat_records.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/bitchat/bitchat_persona_cycle.h"
#include "ulvoxen_app/bitchat/history/bitchat_history_store.h"
#include "ulvoxen_app/bitchat/media/prepared_bitchat_media.h"
#include "ulvoxen_app/bitchat/private/bitchat_outbox_binding.h"
#include "ulvoxen_app/bitchat/private/bitchat_outbox_ports.h"
#include "ulvoxen_app/bitchat/private/bitchat_outbox_queue.h"
#include "ulvoxen_app/bitchat/private/bitchat_outbox_receipt_slots.h"

namespace ulvox::bitchat {

class BitchatPrivateConsent;

// A planned text waiting for admission: its parts with their identifiers,
// in plan order, the whole text and the persona ticket it holds.
struct BitchatPrivateDraft {
    std::vector<BitchatStoredPart> parts;
    std::string text;
    std::shared_ptr<BitchatOutgoingTicket> ticket;
};

// A voice note waiting for admission, as it will be sent.
struct BitchatPrivateVoiceDraft {
    BitchatFilePacket packet;
    BitchatOutboxPart part;
    std::shared_ptr<BitchatOutgoingTicket> ticket;
};

// An image waiting for admission, with its content kept beyond the
// purpose it was prepared for.
struct BitchatPrivateImageDraft {
    BitchatOutboxPart part;
    std::shared_ptr<BitchatOutgoingTicket> ticket;
    PreparedBitchatImageData data;
};

struct BitchatPrivateOutboxSetup {
    BitchatOutboxMode mode;
    // Tells the owner (and through it the screens) that the outbox changed.
    std::function<void()> changed;
    // Whether the private peer that made the outbox still owns it.
    std::function<bool()> ownerCurrent;
    std::shared_ptr<BitchatPersonaCycle> cycle;
    // The peer's Noise fingerprint: 64 lower-case hexadecimal digits.
    std::string remoteNoise;
    std::shared_ptr<BitchatPersonaGeneration> generation;
    std::shared_ptr<BitchatOutboxRoom> room;
    // Prepare a voice note again at admission, and images.
    BitchatMediaOptimizer voiceMedia;
    BitchatMediaOptimizer imageMedia;
    // The secure random source of message ids; libsodium's when empty.
    std::function<Bytes(std::size_t)> random;
};

class BitchatOutboxCore : public std::enable_shared_from_this<BitchatOutboxCore> {
public:
    static constexpr const char* kRetired = "Original private outbox retired";
    static constexpr const char* kNoHistory = "No original local history context";
    static constexpr const char* kStillOwned = "Original outgoing operation still owned";

    // StateError kNoHistory without a room history; ArgumentError
    // "Private outbox requires its original account/keys" when the room,
    // the mode, the generation and the key do not agree.
    explicit BitchatOutboxCore(BitchatPrivateOutboxSetup setup);
    BitchatOutboxCore(const BitchatOutboxCore&) = delete;
    BitchatOutboxCore& operator=(const BitchatOutboxCore&) = delete;

    // Latches false: see BitchatPrivateOutbox::current.
    bool current();
    // StateError kRetired unless current.
    void check();
    void retire();
    void changed();
    // The outbox's currency as a callback that keeps nothing alive.
    std::function<bool()> currency();
    // Called once the core is shared: hands the currency to the history
    // store made in the constructor.
    void attach();

    // Runs the action as a tracked job, checked before and after; fails
    // with kRetired on a retired outbox.
    template <typename T>
    SharedResult<T> job(std::function<QCoro::Task<T>()> action);
    // One exclusive operation at a time, none while a bind runs; a
    // coalescing call joins the running one. StateError kStillOwned.
    SharedResult<void> exclusive(std::function<QCoro::Task<void>()> action, bool coalesce = false);
    // Starts owned background work.
    template <typename Make>
    void start(Make make, std::string label) {
        m_tasks.start(std::move(make), std::move(label));
    }

    // The peer's private media key of a message id.
    std::string persona() const { return m_history->persona(); }
    bool imageRead();
    // Voice always; an image while images may be used.
    bool filePolicy(const BitchatOutboxPart& part);
    // The current binding when its consent is current and accepted;
    // StateError "Original accepted private conversation unavailable".
    std::shared_ptr<BitchatOutboxBinding> accepted();
    // The binding new texts are admitted under: accepted, or away from its
    // peer after an acceptance (BitchatOutboxBinding::admits); the same
    // state error otherwise.
    std::shared_ptr<BitchatOutboxBinding> admitting();
    // Memoised: loads the peer's moderation, captures its access check and
    // fails the parts other personas of the account left queued or sent.
    SharedResult<void> ready();
    bool anyDraft() const { return textDraft || voiceDraft || imageDraft; }

    // Set once at construction.
    BitchatOutboxMode mode;
    std::function<void()> onChanged;
    std::function<bool()> ownerCurrent;
    std::shared_ptr<BitchatPersonaCycle> cycle;
    std::string remoteNoise;
    std::shared_ptr<BitchatPersonaGeneration> generation;
    std::shared_ptr<BitchatOutboxRoom> room;
    BitchatMediaOptimizer voiceMedia;
    BitchatMediaOptimizer imageMedia;
    std::function<Bytes(std::size_t)> random;
    std::int64_t historyGeneration = 0;
    std::shared_ptr<const BitchatPersonaSnapshot> local;
    std::string localNoise;
    std::shared_ptr<std::function<bool()>> m_currencySlot = std::make_shared<std::function<bool()>>();
    std::shared_ptr<BitchatHistoryStore> m_history;
    std::shared_ptr<BitchatModerationLoan> loan;

    std::function<bool()> moderationAccess;
    BitchatOutboxQueue queue;
    BitchatReceiptSlots slots;
    std::shared_ptr<BitchatOutboxBinding> binding;
    // Compared by identity: an operation holds on to the draft it started
    // with.
    std::shared_ptr<const BitchatPrivateDraft> textDraft;
    std::shared_ptr<const BitchatPrivateVoiceDraft> voiceDraft;
    std::shared_ptr<const BitchatPrivateImageDraft> imageDraft;
    // Replaced whenever a draft enters the queue.
    std::shared_ptr<const void> admissionMark;
    std::shared_ptr<const void> imageAdmissionOwner;

    std::optional<SharedResult<void>> readyMemo;
    std::optional<SharedResult<void>> exclusiveOperation;
    std::optional<SharedResult<void>> bindingInProgress;
    std::optional<SharedResult<void>> closeMemo;
    bool retired = false;
    bool closed = false;
    bool receiving = false;
    // Set while a receipt is applied.
    std::function<bool()> receiptPermission;
    std::optional<std::string> receiptMessageId;

private:
    bool checks();
    static QCoro::Task<void> finishExclusive(std::shared_ptr<BitchatOutboxCore> self, SharedResult<void> pending,
                                             SharedResult<void> running);

    bool m_checking = false;

public:
    // Last: destroyed first, so nothing resumes into a destroyed outbox.
    TaskOwner jobs{kRetired};
    TaskOwner m_tasks{kRetired};
};

template <typename T>
SharedResult<T> BitchatOutboxCore::job(std::function<QCoro::Task<T>()> action) {
    if (retired) return SharedResult<T>::failed(StateError(kRetired));
    auto self = shared_from_this();
    return jobs.run([self, action = std::move(action)]() -> QCoro::Task<T> {
        self->check();
        auto task = action();
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            self->check();
        } else {
            T value = co_await std::move(task);
            self->check();
            co_return value;
        }
    });
}

}  // namespace ulvox::bitchat
