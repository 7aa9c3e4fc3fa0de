/*
 * Keeps one system notification in step with a single candidate notice. attach() and receive()
 * choose the candidate, and refresh() runs refreshLoop(), which withdraws what is shown, posts the
 * candidate or drops it. A wait in that loop can let the candidate, the screen or the policy
 * change, so conditions are asked again afterwards, and m_dirty calls for another pass. A tap
 * takes a separate path through open() and openPayload(), which checks the payload against the
 * stored history before handing a target to the controller. close() ends both paths.
 */
#include "ulvoxen_app/screens/notifications/bitchat_notifications.h"

#include <algorithm>
#include <utility>

#include <QCoroTask>
#include <QObject>
#include <QProperty>

#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/bitchat/mode/bitchat_mode_runtime.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/platform/local_notifications.h"
#include "ulvoxen_app/screens/notifications/notification_controller.h"

namespace ulvox {

namespace {

// Compares the notices' identities, not the pointers. An absent or null notice matches nothing,
// not even another absent one.
bool bitchatSameNotice(const std::optional<BitchatPrivateNotice>& a, const std::optional<BitchatPrivateNotice>& b) {
    return a && b && *a && *b && (*a)->identity() == (*b)->identity();
}

// Only lower-case digits count and the length must match exactly: for length 4, "09af" passes
// while "09AF" and "09a" do not.
bool bitchatHex(const std::string& text, std::size_t length) {
    return text.size() == length &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The notice was made by the runtime that port reads.
bool bitchatMadeBy(const BitchatPrivateNotice& notice, const std::shared_ptr<BitchatNoticePort>& port) {
    if (!notice || !port) return false;
    const auto runtime = port->runtime();
    // lock() gives null once the notice's runtime is gone; testing runtime first keeps two nulls
    // from counting as a match.
    return runtime && notice->runtime().lock() == runtime;
}

template <typename T>
std::shared_ptr<T> bitchatRegistered(const AppServices& services) {
    return services.contains<T>() ? services.read<T>() : nullptr;
}

}  // namespace

BitchatNotifications::BitchatNotifications(NotificationController& controller, AppServices& services)
    : m_controller(controller), m_services(services) {}

std::shared_ptr<BitchatNoticePort> BitchatNotifications::registered() const {
    return bitchatRegistered<BitchatNoticePort>(m_services);
}

bool BitchatNotifications::hidden(const BitchatNoticeContent& content) const {
    const auto policy = bitchatRegistered<CommunityPolicyService>(m_services);
    // A notice names a received item: its content id is the one the private
    // page hides it by.
    return policy && policy->isBitchatHidden(CommunityPolicyService::bitchatContentId(
                         content.messageId, content.noise, false, content.bitchatOwner, content.persona));
}

bool BitchatNotifications::visible(const std::string& owner, const std::string& persona,
                                   const std::string& noise) const {
    const auto ui = bitchatRegistered<AppUi>(m_services);
    return ui && ui->isBitchatVisible(QString::fromStdString(owner), QString::fromStdString(persona),
                                      QString::fromStdString(noise));
}

std::optional<std::pair<std::string, std::string>> BitchatNotifications::mode() const {
    const auto mode = bitchatRegistered<bitchat::BitchatModeRuntime>(m_services);
    if (!mode || !mode->canRead()) return std::nullopt;
    return std::pair<std::string, std::string>(mode->account(), mode->owner());
}

void BitchatNotifications::attachExisting() {
    if (auto runtime = registered()) attach(std::move(runtime));
}

void BitchatNotifications::attach(std::shared_ptr<BitchatNoticePort> runtime) {
    // Attaching the runtime already followed does nothing, so receive() can call this for each
    // notice. A different runtime replaces the old one, while the screen and policy listeners stay
    // as they are.
    if (m_closed || m_controller.closed() || !runtime || m_runtime == runtime) return;
    // The runtime's changes arrive as refreshes from the service graph, so
    // only the screen and the policy are followed here.
    m_runtime = std::move(runtime);
    if (!m_listening) {
        m_listening = true;
        // Both are followed while attached: the screen or the policy may
        // change what is allowed, and the same objects are read at each use.
        if (const auto ui = bitchatRegistered<AppUi>(m_services)) {
            auto connection = std::make_shared<QMetaObject::Connection>(
                QObject::connect(ui.get(), &AppUi::bitchatViewChanged, [this] { refresh(); }));
            // A shared_ptr made from a null pointer and a deleter still runs the deleter when its
            // last owner lets go, so resetting m_viewListening disconnects the signal.
            m_viewListening = BitchatListening(nullptr, [connection](void*) { QObject::disconnect(*connection); });
        }
        if (const auto policy = bitchatRegistered<CommunityPolicyService>(m_services)) {
            m_policyWatch =
                std::make_shared<QPropertyNotifier>(policy->hiddenBitchatContent.addNotifier([this] { refresh(); }));
        }
    }
    // Of the notices 4, 9 and 12, where 12 is no longer current, 9 is picked. An existing
    // candidate gives way only to a strictly higher number.
    std::optional<BitchatPrivateNotice> newest;
    for (auto& notice : m_runtime->privateNotices()) {
        if (notice && notice->current() && (!newest || notice->content().sequence > (*newest)->content().sequence)) {
            newest = std::move(notice);
        }
    }
    if (newest && (!m_candidate || (*newest)->content().sequence > (*m_candidate)->content().sequence)) {
        m_candidate = std::move(newest);
    }
    refresh();
}

// Answers whether the notice may be on display right now, but also acts: a notice whose content is
// hidden or whose conversation is on screen is retired here, not merely refused. The other
// refusals leave the notice itself untouched.
bool BitchatNotifications::allowed(const BitchatPrivateNotice& notice) const {
    if (m_closed || m_controller.closed() || !notice || !notice->current() || !bitchatMadeBy(notice, m_runtime) ||
        !m_controller.m_env.canCommunicate())
        return false;
    const auto& content = notice->content();
    if (hidden(content) || visible(content.bitchatOwner, content.persona, content.noise)) {
        notice->retire();
        return false;
    }
    return true;
}

void BitchatNotifications::receive(BitchatPrivateNotice notice) {
    if (m_closed || m_controller.closed() || !notice || !notice->current()) return;
    auto port = registered();
    if (!bitchatMadeBy(notice, port)) return;
    attach(std::move(port));
    // An older notice arriving late never displaces a newer one.
    if (m_candidate && bitchatMadeBy(*m_candidate, m_runtime) &&
        (*m_candidate)->content().sequence > notice->content().sequence)
        return;
    // attach() may just have picked this same notice from the runtime's list. An equal sequence
    // passes the test above, so the later call wins a tie.
    m_candidate = std::move(notice);
    refresh();
}

void BitchatNotifications::receive(const std::string& bitchatOwner, const std::string& persona,
                                   const std::string& noise, const std::string& messageId) {
    if (m_closed || m_controller.closed()) return;
    const auto port = registered();
    if (!port) return;
    for (auto& notice : port->privateNotices()) {
        if (!notice) continue;
        const auto& content = notice->content();
        if (content.bitchatOwner == bitchatOwner && content.persona == persona && content.noise == noise &&
            content.messageId == messageId) {
            receive(std::move(notice));
            return;
        }
    }
}

SharedResult<void> BitchatNotifications::refresh() {
    // Set before looking at the running flight: refreshLoop() clears the flag at the start of a
    // pass, so a request that arrives while the pass waits is seen at its end and brings another
    // one. Three calls in one event-loop turn start one flight, and its first pass clears the flag
    // for all three.
    m_dirty = true;
    if (m_refresh.isRunning()) return *m_refresh.current();
    return m_refresh.run([this]() -> QCoro::Task<void> {
        try {
            // Changes come in bursts (a transfer, a policy and a view
            // together): the requests of one event-loop turn make one pass.
            if (!m_closed) {
                auto turning = yieldToEventLoop();
                co_await turning;
            }
            auto looping = refreshLoop();
            co_await looping;
        } catch (const std::exception& error) {
            // The error ends here and does not reach those who await the shared result. The
            // broken-off loop is not resumed; a later refresh() starts a new one.
            NotificationController::warn("Bitchat notification unavailable (", error);
        }
    });
}

QCoro::Task<void> BitchatNotifications::cancelShown() {
    if (!m_shown) co_return;
    // Kept by value because m_shown may change during the wait. It is cleared only if it still
    // holds the cancelled notice, and it stays set if cancel() throws, so a later pass can try
    // again.
    const auto shown = m_shown;
    auto cancelling = m_controller.m_env.notifications->cancel(notification_id::kBitchatMessage);
    co_await cancelling;
    if (bitchatSameNotice(m_shown, shown)) m_shown.reset();
}

QCoro::Task<void> BitchatNotifications::refreshLoop() {
    do {
        m_dirty = false;
        // A copy, since receive() may replace m_candidate during a wait below. The pass works on
        // this one notice, and m_dirty brings the replacement a pass of its own.
        const auto candidate = m_candidate;
        // Whether the candidate may be shown, asked once until the pass
        // waits: each answer walks the runtime's checks of the notice.
        std::optional<bool> candidateAllowed;
        const auto mayShow = [this, &candidate, &candidateAllowed] {
            if (!candidateAllowed) candidateAllowed = candidate && allowed(*candidate);
            return *candidateAllowed;
        };
        // The notice shown is the candidate, or it goes.
        const bool keepShown = m_shown && bitchatSameNotice(m_shown, candidate) && mayShow();
        // The old notification goes before the new one is offered, so nothing outdated stays up if
        // the new one is refused or cannot be posted.
        if (m_shown && !keepShown) {
            auto cancelling = cancelShown();
            co_await cancelling;
            candidateAllowed.reset();
        }
        // Unlike mayShow() this asks afresh each time and compares with the live member, which
        // makes it the test to use after a wait.
        const auto stillCandidate = [this, &candidate] {
            return bitchatSameNotice(m_candidate, candidate) && allowed(*candidate);
        };
        // A notice the service could not take is not offered again: the
        // runtime refreshes at every packet of a transfer, and each offer
        // would ask a missing service anew.
        if (mayShow() && !bitchatSameNotice(m_shown, candidate) && !bitchatSameNotice(m_unserved, candidate)) {
            // Also makes the mayShow() at the end of the pass ask again, after the waits in this
            // block.
            candidateAllowed.reset();
            auto starting = m_controller.ready();
            co_await starting;
            if (!m_controller.available()) m_unserved = candidate;
            if (m_controller.available() && stillCandidate()) {
                // Recorded before the call: close() can then retire it during the wait, and
                // cancelShown() has something to withdraw if the candidate changes. A throw from
                // show() takes the record back, or the next pass would take the notice for shown
                // and not offer it.
                m_shown = candidate;
                const auto& content = (*candidate)->content();
                const bool generic = m_controller.genericPreview();
                const auto texts = m_controller.m_env.texts();
                std::string title;
                // A generic preview names neither the sender nor Bitchat, a request says only that
                // it is one, and an ordinary message gives the nickname. The body follows the same
                // split, so a request does not show its text.
                if (generic) {
                    title = "Ulvoxen";
                } else if (content.request) {
                    title = texts.sociableRequestsTitle().toStdString() + " · Bitchat";
                } else {
                    const auto name = content.nickname.empty() ? std::string("Bitchat")
                                                               : isolatedNickname(content.nickname);
                    title = texts.notificationChatTitle(QString::fromStdString(name)).toStdString() + " · Bitchat";
                }
                std::string body;
                if (generic || content.request) {
                    body = texts.notificationPrivatePreview().toStdString();
                } else if (content.kind == BitchatNoticeKind::voice) {
                    body = texts.voiceMessageLabel().toStdString();
                } else if (content.kind == BitchatNoticeKind::image) {
                    body = texts.socialProfilePhoto().toStdString();
                } else {
                    body = content.body;
                }
                const auto owner = m_controller.ownId();
                // drainNavigation() and openPayload() read these fields back after a tap, so names
                // and types must agree: sequence has to stay an integer. A null owner passes
                // drainNavigation(), while any other value must equal the own id at that time.
                ValueMap payload{{Value("action"), Value(notification_action::kBitchat)},
                                 {Value("owner"), owner ? Value(*owner) : Value()},
                                 {Value("account"), Value(content.account)},
                                 {Value("bitchatOwner"), Value(content.bitchatOwner)},
                                 {Value("persona"), Value(content.persona)},
                                 {Value("noise"), Value(content.noise)},
                                 {Value("messageId"), Value(content.messageId)},
                                 {Value("sequence"), Value(content.sequence)}};
                LocalNotification local{notification_id::kBitchatMessage, title, body, notification_channel::kChat,
                                        NotificationController::previewPayload(
                                            toJsonText(Value(std::move(payload))), generic, false)};
                try {
                    auto showing = m_controller.m_env.notifications->show(std::move(local));
                    co_await showing;
                } catch (...) {
                    m_shown.reset();
                    throw;
                }
                if (!stillCandidate()) {
                    auto cancelling = cancelShown();
                    co_await cancelling;
                }
            }
        }
        // A refused candidate is dropped, so later passes do not ask about it again. One that is
        // allowed but could not be served stays, and so does a newer one that arrived during the
        // pass.
        if (!mayShow() && bitchatSameNotice(m_candidate, candidate)) m_candidate.reset();
    } while (m_dirty && !m_closed && !m_controller.closed());
}

SharedResult<void> BitchatNotifications::open(ValueMap payload) {
    if (m_open.isRunning() || m_closed || m_controller.closed()) return SharedResult<void>::completed();
    return m_open.run([this, payload = std::move(payload)]() { return openPayload(payload); });
}

// Opens the conversation only if the payload fits the mode's present account and owner, its keys
// have the right form, and the stored message still has the notified sequence. Whether or not it
// opens, the payload is then used up.
QCoro::Task<void> BitchatNotifications::openPayload(ValueMap payload) {
    const auto stillPending = [this, &payload] {
        return !m_controller.closed() && m_controller.uiIsReady() && m_controller.pendingNavigation() &&
               *m_controller.pendingNavigation() == payload;
    };
    try {
        const auto runtime = registered();
        if (runtime) attach(runtime);
        const auto current = runtime ? mode() : std::nullopt;
        const auto* account = payload.get("account").text();
        const auto* owner = payload.get("bitchatOwner").text();
        const auto* persona = payload.get("persona").text();
        const auto* noise = payload.get("noise").text();
        const auto* messageId = payload.get("messageId").text();
        const auto* sequence = payload.get("sequence").integer();
        if (current && account != nullptr && *account == current->first && owner != nullptr &&
            *owner == current->second && persona != nullptr && bitchatHex(*persona, 16) && noise != nullptr &&
            bitchatHex(*noise, 64) && messageId != nullptr && !messageId->empty() && sequence != nullptr &&
            stillPending()) {
            // The history read holds the gate past this frame: it keeps its
            // own copy of the payload.
            auto gate = [this, tapped = payload] {
                return !m_controller.closed() && m_controller.uiIsReady() && m_controller.pendingNavigation() &&
                       *m_controller.pendingNavigation() == tapped;
            };
            auto reading = runtime->storedSequence(*persona, *noise, *messageId, std::move(gate));
            const auto stored = co_await reading;
            // A message replaced in the history since the notification
            // (another sequence) opens nothing.
            if (stillPending() && stored && *stored == *sequence) {
                // Cleared before the target opens. With the conversation already on screen the tap
                // counts as done and nothing is pushed.
                m_controller.m_pending.reset();
                if (!visible(*owner, *persona, *noise)) {
                    m_controller.openTarget({"bitchat:" + *owner + ":" + *persona + ":" + *noise,
                                             notification_action::kBitchat, *noise});
                }
            }
        }
    } catch (const std::exception& error) {
        NotificationController::warn("Bitchat notification opening unavailable (", error);
    }
    // A tap that came in during the read has replaced the pending payload; comparing first keeps
    // this ending from discarding it.
    if (m_controller.pendingNavigation() && *m_controller.pendingNavigation() == payload) {
        m_controller.m_pending.reset();
    }
    // Must come before drainNavigation(), which leaves a Bitchat payload alone while the flag is
    // set.
    m_controller.m_bitchatOpening = false;
    m_controller.drainNavigation();
}

QCoro::Task<void> BitchatNotifications::close() {
    // Set first, so that allowed() refuses every notice from here on and new calls to attach(),
    // receive() and open() do nothing.
    m_closed = true;
    m_viewListening.reset();
    m_policyWatch.reset();
    m_listening = false;
    if (m_candidate && *m_candidate) (*m_candidate)->retire();
    if (m_shown && *m_shown) (*m_shown)->retire();
    m_candidate.reset();
    m_unserved.reset();
    // With no candidate left, the pass finds nothing to keep and withdraws what is shown. A pass
    // already running is joined instead, and m_closed stops it from starting another round.
    auto refreshing = refresh();
    co_await refreshing;
    if (auto opening = m_open.current()) co_await *opening;
}

}  // namespace ulvox
