// BitchatPrivateSource: what the private conversation page reads of the
// Bitchat runtime, asked anew at every refresh: the live conversation of a
// peer (only while it is current), its consent and its outbox drafts, the
// stored thread of a persona and Noise key, the peer's block and mute
// choices, whether the runtime runs and the device may be visible, the
// Bluetooth status, and the operations the page starts (open a private
// channel, decide the consent, save a block or mute choice). changed() fires
// whenever any answer may have changed.
//
// A live conversation is named by an opaque identity: the page compares it,
// never keeps it beyond its currency, and hands it back to ask about it.
//
// bitchatRuntimePrivateSource binds it to the registered discovery runtime
// through its private services.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>

#include "ulvox_protocol/bitchat/bitchat_text_plan.h"
#include "ulvoxen_app/links/ble/ble_types.h"
#include "ulvoxen_app/storage/sql/sql_value.h"

namespace ulvox {

class AppServices;
class SocialProfileAction;

// The consent of a live conversation as the page shows it.
enum class BitchatPrivateConsent { undecided, accepted, refused, unavailable };

struct BitchatPrivateLive {
    // Compared by address: a new conversation is a new identity.
    std::shared_ptr<const void> identity;
    // 16 lower-case hexadecimal characters.
    std::string persona;
    // 64 lower-case hexadecimal characters.
    std::string noise;
};

// The outbox's drafts that wait for admission.
struct BitchatPrivateDrafts {
    // The conversation has an outbox at all.
    bool outbox = false;
    bool image = false;
    bool voice = false;
    std::optional<QString> text;
    bool any() const { return image || voice || text.has_value(); }
};

// Which of the outbox's waiting drafts.
enum class BitchatPrivateDraftKind { text, image, voice };

// The peer's block and mute choices on this device.
struct BitchatPrivateModeration {
    bool blocked = false;
    bool muted = false;
    // A block or mute choice that could not be saved.
    bool pending = false;
};

// One media page the private page opens: its title, the page's opening
// check and the controller's owner check.
struct BitchatPrivateMediaPage {
    QString title;
    std::function<bool()> opening;
    std::function<bool()> owner;
};

// A stored photo or voice note of the thread to look at, play or save.
struct BitchatPrivateMediaView {
    BitchatPrivateMediaPage page;
    bool image = true;
    std::string messageId;
    bool outgoing = false;
    std::string persona;
    std::string noise;
    // The save dialog's title.
    QString saveTitle;
    // The live conversation that marks it read, and for a received message
    // it holds as received: the read check made from the controller's
    // check. Empty otherwise: the message is never marked read.
    std::shared_ptr<const void> conversation;
    std::function<std::function<bool()>(std::function<bool()>)> readGate;
};

class BitchatPrivateSource : public QObject {
    Q_OBJECT
public:
    using Check = std::function<bool()>;
    ~BitchatPrivateSource() override = default;

    // The conversation of the current private generation with the peer,
    // only while it is current.
    virtual std::optional<BitchatPrivateLive> conversation(const std::string& peerId) = 0;
    virtual bool conversationCurrent(const std::shared_ptr<const void>& identity) = 0;
    virtual BitchatPrivateConsent consent(const std::shared_ptr<const void>& identity) = 0;
    // The peer asked for the conversation (wrote first).
    virtual bool requested(const std::shared_ptr<const void>& identity) = 0;
    // A consent decision that could not be saved, as its accept flag.
    virtual std::optional<bool> pendingDecision(const std::shared_ptr<const void>& identity) = 0;
    virtual BitchatPrivateDrafts drafts(const std::shared_ptr<const void>& identity) = 0;

    // Passes while the private generation of the moment and its data stay
    // current; latches false. A check that always fails without one.
    virtual Check capturePrivateRead() = 0;
    // The active persona's peer identifier, none without an active
    // generation with keys.
    virtual std::optional<std::string> activePersona() = 0;
    // The newest rows of the thread below `before` (all when none), at most
    // 256, oldest first.
    virtual QCoro::Task<std::vector<SqlRow>> threadPage(std::optional<std::int64_t> before, Check read,
                                                        std::string persona, std::string noise) = 0;
    // The peer's choices while the runtime, reading and its room are
    // current; none otherwise.
    virtual QCoro::Task<std::optional<BitchatPrivateModeration>> moderation(std::string noise, Check still) = 0;
    // Whether the row is hidden on this device by the community policy.
    virtual bool hidden(const SqlRow& row, const std::string& persona, const std::string& noise) = 0;

    virtual bool running() = 0;
    virtual bool mayBeVisible() = 0;
    virtual bool mayUseImages() = 0;
    virtual BleStatus bluetoothStatus() = 0;
    // The runtime is opening the private channel to the peer.
    virtual bool connecting(const std::string& peerId) = 0;
    // The runtime recorded a failure of the private channel to the peer.
    virtual bool failed(const std::string& peerId) = 0;
    // Forgets that failure: an unblock starts the peer over, and what was
    // refused while it was blocked is no failure to show.
    virtual void forgetFailure(const std::string& peerId) = 0;

    // The user's gesture, claimed once by the runtime.
    virtual QCoro::Task<void> startPrivate(std::string peerId, std::shared_ptr<SocialProfileAction> action) = 0;
    // Decides the consent of the conversation while `still` passes.
    virtual QCoro::Task<void> decide(std::shared_ptr<const void> identity, bool accept, Check still) = 0;
    // Saves a block or mute choice (the present value when none), or, when
    // one is pending, saves it again. StateError "Original local choice
    // unavailable" without a room; "Original choice retired" once the
    // token fails; "Local choice was not saved" when refused.
    virtual QCoro::Task<void> moderate(std::string noise, std::optional<bool> blocked, std::optional<bool> muted,
                                       std::shared_ptr<SocialProfileAction> action) = 0;

    // The conversation's received revision of a text: present only while it
    // is current and holds the message as received; none otherwise.
    virtual std::shared_ptr<const int> receivedRevision(const std::shared_ptr<const void>& identity,
                                                        const std::string& messageId) = 0;
    // Marks a received text read (the peer gets a read receipt) while
    // `visible` passes; true when it took effect.
    virtual QCoro::Task<bool> read(std::shared_ptr<const void> identity, std::string messageId, Check visible) = 0;

    // The outbox's admission mark: replaced whenever a draft enters the
    // queue; none without an outbox.
    virtual std::shared_ptr<const void> admissionMark(const std::shared_ptr<const void>& identity) = 0;
    // Sends the plan through the conversation's outbox; the token is
    // claimed once.
    virtual QCoro::Task<void> send(std::shared_ptr<const void> identity, bitchat::BitchatTextPlan plan,
                                   std::shared_ptr<SocialProfileAction> action) = 0;
    // Retries the admission of a waiting draft, or cancels it.
    virtual QCoro::Task<void> resolveDraft(std::shared_ptr<const void> identity, BitchatPrivateDraftKind kind,
                                           bool cancel, std::shared_ptr<SocialProfileAction> action) = 0;
    // Shows the parts of a text of several parts ("Before sending"); true
    // when the user chose to send while `canSend` held.
    virtual QCoro::Task<bool> preview(bitchat::BitchatTextPlan plan, Check canSend) = 0;

    // Sends an own message again through the outbox: a text, a voice note
    // (`kind` 1) or a photo (2); the token is claimed once.
    virtual QCoro::Task<void> retryMessage(std::shared_ptr<const void> identity, std::string messageId,
                                           std::int64_t kind, std::shared_ptr<SocialProfileAction> action) = 0;
    // --- media ---------------------------------------------------------------------
    // The outbox's purposes: whether a photo or voice note prepared now may
    // still go into this conversation. A check that always fails without an
    // outbox.
    virtual Check captureImagePurpose(const std::shared_ptr<const void>& identity) = 0;
    virtual Check captureVoicePurpose(const std::shared_ptr<const void>& identity) = 0;
    // The outbox may send photos.
    virtual bool outboxUsesImages(const std::shared_ptr<const void>& identity) = 0;
    // The conversation's received revision of a photo or voice note, as for
    // texts.
    virtual std::shared_ptr<const int> receivedMediaRevision(const std::shared_ptr<const void>& identity,
                                                             const std::string& messageId, bool image) = 0;
    // The photo page picking and sending one photo into the conversation;
    // true when one was sent.
    virtual QCoro::Task<bool> showImageSending(std::shared_ptr<const void> identity, BitchatPrivateMediaPage page,
                                               std::string fileName, QPointer<QQuickItem> view) = 0;
    // The voice capture page recording and sending one note; true when one
    // was sent.
    virtual QCoro::Task<bool> showVoiceCapture(std::shared_ptr<const void> identity, BitchatPrivateMediaPage page,
                                               std::string fileName) = 0;
    // The photo page or the voice preview of a stored message.
    virtual QCoro::Task<void> showMedia(BitchatPrivateMediaView media, QPointer<QQuickItem> view) = 0;

    // Hides the row on this device through the community policy, or shows
    // it again.
    virtual QCoro::Task<void> setHidden(SqlRow row, std::string persona, std::string noise, bool hide) = 0;

Q_SIGNALS:
    void changed();
};

// None when the registry holds no Bitchat runtime.
std::unique_ptr<BitchatPrivateSource> bitchatRuntimePrivateSource(AppServices& services);

}  // namespace ulvox
