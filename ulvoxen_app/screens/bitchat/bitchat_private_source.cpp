/*
 * Backs the private Bitchat page with the running services: it looks up conversations, reads
 * stored pages, and passes consent, moderation, sending and media requests on. conversation()
 * hands out a live conversation as an opaque identity, which the page gives back to later calls;
 * held() turns it into the typed object again, and outboxOf() goes on from there to the outbox.
 * Once the runtime is closed, held() yields null, so queries fall back to an empty or negative
 * answer while most user actions throw StateError. Changes of the runtime, its mode and the
 * Bluetooth status leave as one changed signal.
 */
#include "ulvoxen_app/screens/bitchat/bitchat_private_source.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/bitchat/history/bitchat_history_store.h"
#include "ulvoxen_app/bitchat/moderation/bitchat_peer_moderation.h"
#include "ulvoxen_app/bitchat/private/bitchat_private_conversation.h"
#include "ulvoxen_app/bitchat/private/bitchat_private_outbox.h"
#include "ulvoxen_app/bitchat/private_generation/bitchat_private_side.h"
#include "ulvoxen_app/bitchat/room/bitchat_public_room.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_discovery_runtime.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_public_room_binding.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/screens/bitchat/bitchat_private_media.h"
#include "ulvoxen_app/screens/bitchat/bitchat_room_source.h"
#include "ulvoxen_app/screens/bitchat/bitchat_text_preview_screen.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/ports/people_screens_ports.h"

namespace ulvox {
namespace {

using bitchat::BitchatPrivateConversation;

class RuntimePrivateSource final : public BitchatPrivateSource {
public:
    // m_private is built from the member m_runtime, since the parameter has already been moved
    // from. This relies on m_runtime being declared before m_private, as members are initialised
    // in declaration order.
    RuntimePrivateSource(AppServices& services, std::shared_ptr<bitchat::BitchatDiscoveryRuntime> runtime,
                         std::shared_ptr<ConnectionScreensTransport> transport)
        : m_services(services), m_runtime(std::move(runtime)), m_private(m_runtime),
          m_transport(std::move(transport)), m_media(bitchatRuntimeRoomSource(services)) {
        // Signals are connected to a signal: the page hears one changed whichever part moved, and
        // has to ask again for what it shows. With this object as receiver, Qt drops the
        // connections when it is destroyed.
        connect(m_runtime.get(), &AppLifecycle::changed, this, &BitchatPrivateSource::changed);
        if (m_runtime->mode()) {
            connect(&m_runtime->mode()->notifier(), &AppLifecycle::changed, this, &BitchatPrivateSource::changed);
        }
        if (m_transport) {
            connect(&m_transport->directLinks(), &transport::TransportDirectLinks::bleStatusChanged, this,
                    &BitchatPrivateSource::changed);
        }
    }

    // The returned identity shares ownership, so the conversation object stays alive while the
    // page holds it, even after it stops being current. Being alive therefore says nothing about
    // being usable; conversationCurrent() answers that.
    std::optional<BitchatPrivateLive> conversation(const std::string& peerId) override {
        if (m_runtime->isClosed()) return std::nullopt;
        std::shared_ptr<BitchatPrivateConversation> live = m_private.privateConversation(peerId);
        if (!live || !live->current()) return std::nullopt;
        return BitchatPrivateLive{live, live->localPersona(), live->fingerprint()};
    }
    bool conversationCurrent(const std::shared_ptr<const void>& identity) override {
        const auto live = held(identity);
        return live && live->current();
    }
    // A missing conversation and a consent state of unavailable give the same answer, so a caller
    // cannot tell them apart here.
    BitchatPrivateConsent consent(const std::shared_ptr<const void>& identity) override {
        const auto live = held(identity);
        if (!live) return BitchatPrivateConsent::unavailable;
        switch (live->state()) {
        case bitchat::BitchatConsentState::undecided:
            return BitchatPrivateConsent::undecided;
        case bitchat::BitchatConsentState::accepted:
            return BitchatPrivateConsent::accepted;
        case bitchat::BitchatConsentState::refused:
            return BitchatPrivateConsent::refused;
        case bitchat::BitchatConsentState::unavailable:
            break;
        }
        return BitchatPrivateConsent::unavailable;
    }
    bool requested(const std::shared_ptr<const void>& identity) override {
        const auto live = held(identity);
        return live && live->requested();
    }
    // An empty result means either no conversation or no choice pending; a value of false is a
    // pending refusal, so test has_value() before the value.
    std::optional<bool> pendingDecision(const std::shared_ptr<const void>& identity) override {
        const auto live = held(identity);
        return live ? live->pendingChoice() : std::nullopt;
    }
    // The outbox flag separates "no outbox" from "an outbox without drafts", which would otherwise
    // look the same: no text, no image, no voice.
    BitchatPrivateDrafts drafts(const std::shared_ptr<const void>& identity) override {
        BitchatPrivateDrafts out;
        const auto live = held(identity);
        if (!live) return out;
        const std::shared_ptr<bitchat::BitchatPrivateOutbox> outbox = m_private.privateOutbox(live);
        if (!outbox) return out;
        out.outbox = true;
        if (outbox->textDraft()) out.text = QString::fromStdString(outbox->textDraft()->text);
        out.image = outbox->imageDraft() != nullptr;
        out.voice = outbox->voiceDraft() != nullptr;
        return out;
    }

    Check capturePrivateRead() override { return m_private.capturePrivateRead(); }
    // An own peer that is still empty counts as no persona, so callers never receive an empty
    // string as an identity.
    std::optional<std::string> activePersona() override {
        const auto side = m_private.privateGeneration();
        if (!side || side->ownPeer().empty()) return std::nullopt;
        return side->ownPeer();
    }
    // Parameters are taken by value because a coroutine can outlive the caller's arguments: the
    // copies live in its frame across the wait, where references could dangle.
    QCoro::Task<std::vector<SqlRow>> threadPage(std::optional<std::int64_t> before, Check read, std::string persona,
                                                std::string noise) override {
        bitchat::BitchatHistoryPage page =
            co_await m_private.privateThreadPage(before, std::move(read), std::move(persona), std::move(noise));
        // The rows are a member of a local, which is not moved implicitly on return; without
        // std::move the whole vector would be copied.
        co_return std::move(page.rows);
    }
    // Empty means the moderation state could not be established, which is different from a peer
    // who is neither blocked nor muted.
    QCoro::Task<std::optional<BitchatPrivateModeration>> moderation(std::string noise, Check still) override {
        const std::shared_ptr<bitchat::BitchatPublicRoom> shown = room();
        if (!shown || !mayRead()) co_return std::nullopt;
        const std::shared_ptr<bitchat::BitchatPeerModeration> store = co_await shown->moderation(std::move(noise));
        // The wait may have outlasted the page's interest, so `still` is asked again before the
        // result is handed over.
        if (!store || !still()) co_return std::nullopt;
        co_return BitchatPrivateModeration{store->blocked(), store->muted(), store->pendingChoice().has_value()};
    }
    // The mode is tested first because contentId() dereferences it. Without a policy service or a
    // mode a row counts as not hidden.
    bool hidden(const SqlRow& row, const std::string& persona, const std::string& noise) override {
        if (!m_services.contains<CommunityPolicyService>() || !m_runtime->mode()) return false;
        const std::shared_ptr<CommunityPolicyService> policy = m_services.read<CommunityPolicyService>();
        const std::string id = contentId(row, persona, noise);
        // The list is fetched and searched linearly for each row asked about, so the cost of a
        // page grows with rows times hidden entries.
        const std::vector<std::string> hiddenIds = policy->hiddenBitchatContent.value();
        return std::find(hiddenIds.begin(), hiddenIds.end(), id) != hiddenIds.end();
    }

    bool running() override { return !m_runtime->isClosed() && m_runtime->running(); }
    bool mayBeVisible() override {
        // mayRead() has to come first: it establishes that the mode is not null before the
        // nickname is read.
        return mayRead() && !m_runtime->mode()->nickname().empty();
    }
    bool mayUseImages() override {
        if (!mayRead()) return false;
        const bitchat::BitchatGate images = m_runtime->mode()->captureImages();
        // The gate itself may be empty, and calling an empty one would fail, so it is tested
        // before it is asked.
        return images && images();
    }
    BleStatus bluetoothStatus() override {
        // Without a transport the status is unavailable, the same value for the page as a radio
        // that cannot be used.
        return m_transport ? m_transport->directLinks().bleStatus() : BleStatus::unavailable;
    }
    bool connecting(const std::string& peerId) override {
        return !m_runtime->isClosed() && m_private.privateConnecting(peerId);
    }
    bool failed(const std::string& peerId) override {
        return !m_runtime->isClosed() && m_private.privateFailure(peerId) != nullptr;
    }
    void forgetFailure(const std::string& peerId) override {
        if (!m_runtime->isClosed()) m_private.forgetPrivateFailure(peerId);
    }

    QCoro::Task<void> startPrivate(std::string peerId, std::shared_ptr<SocialProfileAction> action) override {
        co_await m_private.startPrivate(std::move(peerId), std::move(action));
    }
    // Records the user's consent choice. A conversation that is gone throws instead of returning
    // quietly, so that the page can tell a lost choice from a completed one.
    QCoro::Task<void> decide(std::shared_ptr<const void> identity, bool accept, Check still) override {
        const auto live = held(identity);
        if (!live) throw StateError("Original conversation retired");
        // A refused peer's notices go at once.
        if (!accept) m_private.withdrawPrivateNotices(live->fingerprint());
        // `still` moves into the action, which the conversation receives with the choice; it must
        // not be used here afterwards.
        auto consent = std::make_shared<bitchat::BitchatConsentAction>(std::move(still));
        // The destructor retires the action however this coroutine ends: after a normal finish,
        // when decide throws, or when the suspended frame is destroyed. A plain call after the
        // co_await would be skipped in the last two cases.
        struct Retire {
            std::shared_ptr<bitchat::BitchatConsentAction> action;
            ~Retire() { action->retire(); }
        } retire{consent};
        co_await live->decide(accept, consent);
    }
    // An empty `blocked` or `muted` means "leave as stored". With a store at blocked false and
    // muted true, a call with blocked true and muted empty saves true, true.
    QCoro::Task<void> moderate(std::string noise, std::optional<bool> blocked, std::optional<bool> muted,
                               std::shared_ptr<SocialProfileAction> action) override {
        const std::shared_ptr<bitchat::BitchatPublicRoom> shown = room();
        if (!shown || noise.empty()) throw StateError("Original local choice unavailable");
        // `noise` is copied here, not moved, because the notices and the restore below still need
        // it.
        const std::shared_ptr<bitchat::BitchatPeerModeration> store = co_await shown->moderation(noise);
        // Checked after the wait, since the action may have been retired in the meantime; past
        // this point the choice takes effect.
        if (!store || !action || !action->current()) throw StateError("Original choice retired");
        // Notices go before the save, so they are already withdrawn if saving fails. Lifting a
        // block or a mute with nothing pending leaves them alone.
        if (blocked.value_or(false) || muted.value_or(false) || store->pendingChoice()) {
            m_private.withdrawPrivateNotices(noise);
        }
        // A choice left pending is settled first: this branch restores it and does not pass the
        // `blocked` and `muted` arguments on.
        if (store->pendingChoice()) {
            co_await shown->restoreChoice(noise, action);
        } else {
            const bool saved =
                co_await store->choose(action, blocked.value_or(store->blocked()), muted.value_or(store->muted()));
            if (!saved) throw StateError("Local choice was not saved");
        }
        // Reached when nothing above threw, so the runtime is not told to update after a failed
        // choice.
        m_runtime->update();
    }

    // Null covers a closed runtime and a conversation that is no longer current, besides whatever
    // the conversation itself answers for the message.
    std::shared_ptr<const int> receivedRevision(const std::shared_ptr<const void>& identity,
                                                const std::string& messageId) override {
        const auto live = held(identity);
        return live && live->current() ? live->receivedRevision(messageId) : nullptr;
    }
    // A conversation that is gone gives false instead of an exception, unlike the actions the user
    // starts: a read that did not happen is an ordinary result here.
    QCoro::Task<bool> read(std::shared_ptr<const void> identity, std::string messageId, Check visible) override {
        const auto live = held(identity);
        if (!live) co_return false;
        co_return co_await live->read(std::move(messageId), std::move(visible));
    }
    // The mark is an opaque pointer; null stands for no outbox as well.
    std::shared_ptr<const void> admissionMark(const std::shared_ptr<const void>& identity) override {
        const auto outbox = outboxOf(identity);
        return outbox ? outbox->admissionMark() : nullptr;
    }
    // Waits in a loop because the outbox may be busy again by the time this coroutine resumes; a
    // single wait would let the text run into the next flush. The action is handed to the outbox
    // after that wait, so it may have aged by then.
    QCoro::Task<void> send(std::shared_ptr<const void> identity, bitchat::BitchatTextPlan plan,
                           std::shared_ptr<SocialProfileAction> action) override {
        const auto outbox = outboxOf(identity);
        if (!outbox) throw StateError("Original outbox unavailable");
        // The runtime flushes and binds on its own (right after a start, a
        // flush is under way): the user's text goes once that has ended.
        while (outbox->busy()) co_await outbox->idle();
        co_await outbox->send(std::move(plan), std::move(action));
    }
    // Settles a draft left in the outbox: `cancel` true drops it, false tries its admission again.
    // Each kind has its own pair of calls, so a new kind needs a case here, or the request ends
    // without doing anything.
    QCoro::Task<void> resolveDraft(std::shared_ptr<const void> identity, BitchatPrivateDraftKind kind, bool cancel,
                                   std::shared_ptr<SocialProfileAction> action) override {
        const auto outbox = outboxOf(identity);
        if (!outbox) throw StateError("Original outbox unavailable");
        switch (kind) {
        case BitchatPrivateDraftKind::text:
            co_await (cancel ? outbox->cancelDraft(action) : outbox->retryAdmission(action));
            break;
        case BitchatPrivateDraftKind::image:
            co_await (cancel ? outbox->cancelImageDraft(action) : outbox->retryImageAdmission(action));
            break;
        case BitchatPrivateDraftKind::voice:
            co_await (cancel ? outbox->cancelVoiceDraft(action) : outbox->retryVoiceAdmission(action));
            break;
        }
    }
    // The send callback handed to the preview does nothing, so accepting there sends no message;
    // the page has to act on the returned true itself.
    QCoro::Task<bool> preview(bitchat::BitchatTextPlan plan, Check canSend) override {
        // The preview only answers; the page sends after its own checks.
        BitchatTextPreviewActions actions{std::move(canSend),
                                          [](bitchat::BitchatTextPlan) -> QCoro::Task<void> { co_return; }};
        co_return co_await showBitchatTextPreview(m_services, std::move(plan), std::move(actions));
    }

    QCoro::Task<void> retryMessage(std::shared_ptr<const void> identity, std::string messageId, std::int64_t kind,
                                   std::shared_ptr<SocialProfileAction> action) override {
        const auto outbox = outboxOf(identity);
        if (!outbox) throw StateError("Original outbox unavailable");
        // Kind 2 is an image and kind 1 a voice note; any other value, 0 included, is retried as
        // text.
        if (kind == 2) {
            co_await outbox->retryImage(std::move(messageId), std::move(action));
        } else if (kind == 1) {
            co_await outbox->retryVoice(std::move(messageId), std::move(action));
        } else {
            co_await outbox->retry(std::move(messageId), std::move(action));
        }
    }
    // Without an outbox the caller gets a check that answers false rather than an empty function,
    // so it can be called without a test for emptiness.
    Check captureImagePurpose(const std::shared_ptr<const void>& identity) override {
        const auto outbox = outboxOf(identity);
        if (!outbox) return [] { return false; };
        return outbox->captureImagePurpose();
    }
    Check captureVoicePurpose(const std::shared_ptr<const void>& identity) override {
        const auto outbox = outboxOf(identity);
        if (!outbox) return [] { return false; };
        return outbox->captureVoicePurpose();
    }
    bool outboxUsesImages(const std::shared_ptr<const void>& identity) override {
        const auto outbox = outboxOf(identity);
        return outbox && outbox->canUseImages();
    }
    // `image` picks the image revision over the voice one; as with text, a conversation that is
    // not current has none.
    std::shared_ptr<const int> receivedMediaRevision(const std::shared_ptr<const void>& identity,
                                                     const std::string& messageId, bool image) override {
        const auto live = held(identity);
        if (!live || !live->current()) return nullptr;
        return image ? live->receivedImageRevision(messageId) : live->receivedVoiceRevision(messageId);
    }
    // The outbox is looked up at the start and may be null when it is passed on. The view is a
    // QPointer, which becomes null by itself if the item is destroyed while the coroutine waits.
    QCoro::Task<bool> showImageSending(std::shared_ptr<const void> identity, BitchatPrivateMediaPage page,
                                       std::string fileName, QPointer<QQuickItem> view) override {
        co_return co_await showBitchatPrivateImageSending(m_services, m_media, outboxOf(identity), std::move(page),
                                                          std::move(fileName), std::move(view), this);
    }
    QCoro::Task<bool> showVoiceCapture(std::shared_ptr<const void> identity, BitchatPrivateMediaPage page,
                                       std::string fileName) override {
        co_return co_await showBitchatPrivateVoiceCapture(m_services, m_media, outboxOf(identity), std::move(page),
                                                          std::move(fileName), this);
    }
    QCoro::Task<void> showMedia(BitchatPrivateMediaView media, QPointer<QQuickItem> view) override {
        // Taken out before the call below: `media` is moved there, and the order in which
        // arguments are evaluated is unspecified, so reading media.conversation in the same call
        // could find it already moved from.
        std::shared_ptr<BitchatPrivateConversation> live = held(media.conversation);
        co_await showBitchatPrivateMedia(m_services, m_media, m_private, std::move(live), std::move(media),
                                         std::move(view), this);
    }
    // Uses the same contentId() as hidden(), so what is stored here is what the lookup finds.
    // Where hidden() answers false for a missing service or mode, this throws, because a choice of
    // the user would otherwise vanish silently.
    QCoro::Task<void> setHidden(SqlRow row, std::string persona, std::string noise, bool hide) override {
        if (!m_services.contains<CommunityPolicyService>() || !m_runtime->mode()) {
            throw StateError("Community policy unavailable");
        }
        const std::shared_ptr<CommunityPolicyService> policy = m_services.read<CommunityPolicyService>();
        co_await policy->hideBitchat(contentId(row, persona, noise), hide);
    }

private:
    // The mode must not be null; both callers test it. The id depends on direction, account and
    // persona besides the message, so changing an input here would stop earlier hidden entries
    // from matching.
    std::string contentId(const SqlRow& row, const std::string& persona, const std::string& noise) {
        return CommunityPolicyService::bitchatContentId(row.get("message_id").optionalText().value_or(""), noise,
                                                        row.get("outgoing").optionalInteger() == 1,
                                                        m_runtime->mode()->account(), persona);
    }
    // Null when the conversation is gone or has no outbox; callers treat both alike.
    std::shared_ptr<bitchat::BitchatPrivateOutbox> outboxOf(const std::shared_ptr<const void>& identity) {
        const auto live = held(identity);
        return live ? m_private.privateOutbox(live) : nullptr;
    }
    // The cast from void is unchecked, so an identity from elsewhere would be undefined behaviour.
    // A non-null result says nothing about being current: callers that depend on it ask current()
    // themselves.
    std::shared_ptr<BitchatPrivateConversation> held(const std::shared_ptr<const void>& identity) {
        if (!identity || m_runtime->isClosed()) return nullptr;
        // Only a conversation this source handed out is asked about.
        return std::const_pointer_cast<BitchatPrivateConversation>(
            std::static_pointer_cast<const BitchatPrivateConversation>(identity));
    }
    // Order matters: the mode is tested for null before it is asked. This is the common condition
    // behind visibility, images and moderation.
    bool mayRead() {
        const auto& mode = m_runtime->mode();
        return !m_runtime->isClosed() && mode && mode->current() && mode->canRead();
    }
    std::shared_ptr<bitchat::BitchatPublicRoom> room() {
        if (m_runtime->isClosed() || !m_runtime->current()) return nullptr;
        // A room binding of another type makes the dynamic cast null, and the answer is then "no
        // room".
        const auto binding = std::dynamic_pointer_cast<bitchat::BitchatPublicRoomBinding>(m_runtime->room());
        if (!binding || !binding->room() || !binding->room()->current()) return nullptr;
        return binding->room();
    }

    // Held by reference, so the services must outlive this source.
    AppServices& m_services;
    // Has to stay above m_private, which is constructed from it and, in reverse order, destroyed
    // before it.
    std::shared_ptr<bitchat::BitchatDiscoveryRuntime> m_runtime;
    bitchat::BitchatPrivateServices m_private;
    std::shared_ptr<ConnectionScreensTransport> m_transport;
    // The registry's media services the media pages stand on.
    std::shared_ptr<BitchatRoomSource> m_media;
};

}  // namespace

// Null without a discovery runtime, so the caller must test the result. The transport is optional:
// without it the source works but reports Bluetooth as unavailable and hears no status changes.
std::unique_ptr<BitchatPrivateSource> bitchatRuntimePrivateSource(AppServices& services) {
    if (!services.contains<bitchat::BitchatDiscoveryRuntime>()) return nullptr;
    std::shared_ptr<ConnectionScreensTransport> transport =
        services.contains<ConnectionScreensTransport>() ? services.read<ConnectionScreensTransport>() : nullptr;
    return std::make_unique<RuntimePrivateSource>(services, services.read<bitchat::BitchatDiscoveryRuntime>(),
                                                  std::move(transport));
}

}  // namespace ulvox
