#include "ulvoxen_app/screens/notifications/bitchat_notifications.h"

#include <algorithm>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/json.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/platform/local_notifications.h"
#include "ulvoxen_app/screens/notifications/notification_controller.h"

namespace ulvox {

namespace {

bool bitchatSameNotice(const std::optional<BitchatPrivateNotice>& a, const std::optional<BitchatPrivateNotice>& b) {
    return a && b && a->live == b->live;
}

bool bitchatHex(const std::string& text, std::size_t length) {
    return text.size() == length &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

BitchatNotifications::BitchatNotifications(NotificationController& controller, BitchatNotificationPorts ports)
    : m_controller(controller), m_ports(std::move(ports)) {}

void BitchatNotifications::attachExisting() {
    auto* runtime = m_ports.runtime ? m_ports.runtime() : nullptr;
    if (runtime != nullptr) attach(*runtime);
}

void BitchatNotifications::attach(BitchatNoticeSource& runtime) {
    if (m_closed || m_controller.closed() || m_runtime == &runtime) return;
    m_runtimeListening.reset();
    m_runtime = &runtime;
    m_runtimeListening = runtime.listen([this] { refresh(); });
    if (!m_listening) {
        m_listening = true;
        if (m_ports.watchView) m_viewListening = m_ports.watchView([this] { refresh(); });
        if (m_ports.watchHidden) m_policyWatch = m_ports.watchHidden([this] { refresh(); });
    }
    std::optional<BitchatPrivateNotice> newest;
    for (auto& notice : runtime.privateNotices()) {
        if (notice.current() && (!newest || notice.sequence > newest->sequence)) newest = std::move(notice);
    }
    if (newest && (!m_candidate || newest->sequence > m_candidate->sequence)) {
        newest->runtime = &runtime;
        m_candidate = std::move(newest);
    }
    refresh();
}

bool BitchatNotifications::allowed(const BitchatPrivateNotice& notice) const {
    if (m_closed || m_controller.closed() || !notice.current() || notice.runtime != m_runtime ||
        !m_controller.m_env.canCommunicate())
        return false;
    if ((m_ports.hidden && m_ports.hidden(notice)) ||
        (m_ports.visible && m_ports.visible(notice.bitchatOwner, notice.persona, notice.noise))) {
        notice.retire();
        return false;
    }
    return true;
}

void BitchatNotifications::receive(BitchatPrivateNotice notice) {
    if (m_closed || m_controller.closed() || !notice.current()) return;
    auto* registered = m_ports.runtime ? m_ports.runtime() : nullptr;
    if (notice.runtime == nullptr || notice.runtime != registered) return;
    attach(*registered);
    // An older notice arriving late never displaces a newer one.
    if (m_candidate && m_candidate->runtime == notice.runtime && m_candidate->sequence > notice.sequence) return;
    m_candidate = std::move(notice);
    refresh();
}

SharedResult<void> BitchatNotifications::refresh() {
    m_dirty = true;
    if (m_refresh.isRunning()) return *m_refresh.current();
    return m_refresh.run([this]() -> QCoro::Task<void> {
        try {
            auto looping = refreshLoop();
            co_await looping;
        } catch (const std::exception& error) {
            NotificationController::warn("Bitchat notification unavailable (", error);
        }
    });
}

QCoro::Task<void> BitchatNotifications::cancelShown() {
    if (!m_shown) co_return;
    const auto shown = m_shown;
    auto cancelling = m_controller.m_env.notifications->cancel(notification_id::kBitchatMessage);
    co_await cancelling;
    if (bitchatSameNotice(m_shown, shown)) m_shown.reset();
}

QCoro::Task<void> BitchatNotifications::refreshLoop() {
    do {
        m_dirty = false;
        const auto candidate = m_candidate;
        if (m_shown && (!bitchatSameNotice(m_shown, candidate) || !allowed(*m_shown))) {
            auto cancelling = cancelShown();
            co_await cancelling;
        }
        const auto stillCandidate = [this, &candidate] {
            return bitchatSameNotice(m_candidate, candidate) && allowed(*candidate);
        };
        if (candidate && allowed(*candidate) && !bitchatSameNotice(m_shown, candidate)) {
            auto starting = m_controller.ready();
            co_await starting;
            if (m_controller.available() && stillCandidate()) {
                m_shown = candidate;
                const bool generic = m_controller.genericPreview();
                const auto texts = m_controller.m_env.texts();
                std::string title;
                if (generic) {
                    title = "Ulvoxen";
                } else if (candidate->request) {
                    title = texts.sociableRequestsTitle().toStdString() + " · Bitchat";
                } else {
                    const auto name = candidate->nickname.empty() ? std::string("Bitchat")
                                                                  : isolatedNickname(candidate->nickname);
                    title = texts.notificationChatTitle(QString::fromStdString(name)).toStdString() + " · Bitchat";
                }
                std::string body;
                if (generic || candidate->request) {
                    body = texts.notificationPrivatePreview().toStdString();
                } else if (candidate->kind == BitchatPrivateNotice::Kind::voice) {
                    body = texts.voiceMessageLabel().toStdString();
                } else if (candidate->kind == BitchatPrivateNotice::Kind::image) {
                    body = texts.socialProfilePhoto().toStdString();
                } else {
                    body = candidate->text;
                }
                const auto owner = m_controller.ownId();
                ValueMap payload{{Value("action"), Value(notification_action::kBitchat)},
                                 {Value("owner"), owner ? Value(*owner) : Value()},
                                 {Value("account"), Value(candidate->account)},
                                 {Value("bitchatOwner"), Value(candidate->bitchatOwner)},
                                 {Value("persona"), Value(candidate->persona)},
                                 {Value("noise"), Value(candidate->noise)},
                                 {Value("messageId"), Value(candidate->messageId)},
                                 {Value("sequence"), Value(candidate->sequence)}};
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
        if ((!candidate || !allowed(*candidate)) && bitchatSameNotice(m_candidate, candidate)) m_candidate.reset();
    } while (m_dirty && !m_closed && !m_controller.closed());
}

SharedResult<void> BitchatNotifications::open(ValueMap payload) {
    if (m_open.isRunning() || m_closed || m_controller.closed()) return SharedResult<void>::completed();
    return m_open.run([this, payload = std::move(payload)]() { return openPayload(payload); });
}

QCoro::Task<void> BitchatNotifications::openPayload(ValueMap payload) {
    const auto stillPending = [this, &payload] {
        return !m_controller.closed() && m_controller.uiIsReady() && m_controller.pendingNavigation() &&
               *m_controller.pendingNavigation() == payload;
    };
    try {
        auto* runtime = m_ports.runtime ? m_ports.runtime() : nullptr;
        if (runtime != nullptr) attach(*runtime);
        const auto mode = runtime != nullptr && m_ports.mode ? m_ports.mode() : std::nullopt;
        const auto* account = payload.get("account").text();
        const auto* owner = payload.get("bitchatOwner").text();
        const auto* persona = payload.get("persona").text();
        const auto* noise = payload.get("noise").text();
        const auto* messageId = payload.get("messageId").text();
        const auto* sequence = payload.get("sequence").integer();
        if (mode && account != nullptr && *account == mode->first && owner != nullptr && *owner == mode->second &&
            persona != nullptr && bitchatHex(*persona, 16) && noise != nullptr && bitchatHex(*noise, 64) &&
            messageId != nullptr && !messageId->empty() && sequence != nullptr && m_ports.storedSequence &&
            stillPending()) {
            auto reading = m_ports.storedSequence(*persona, *noise, *messageId);
            const auto stored = co_await reading;
            // A message replaced in the history since the notification
            // (another sequence) opens nothing.
            if (stillPending() && stored && *stored == *sequence) {
                m_controller.m_pending.reset();
                if (!m_ports.visible || !m_ports.visible(*owner, *persona, *noise)) {
                    m_controller.openTarget({"bitchat:" + *owner + ":" + *persona + ":" + *noise,
                                             notification_action::kBitchat, *noise});
                }
            }
        }
    } catch (const std::exception& error) {
        NotificationController::warn("Bitchat notification opening unavailable (", error);
    }
    if (m_controller.pendingNavigation() && *m_controller.pendingNavigation() == payload) {
        m_controller.m_pending.reset();
    }
    m_controller.m_bitchatOpening = false;
    m_controller.drainNavigation();
}

QCoro::Task<void> BitchatNotifications::close() {
    m_closed = true;
    m_runtimeListening.reset();
    m_viewListening.reset();
    m_policyWatch.reset();
    m_listening = false;
    if (m_candidate) m_candidate->retire();
    if (m_shown) m_shown->retire();
    m_candidate.reset();
    auto refreshing = refresh();
    co_await refreshing;
    if (auto opening = m_open.current()) co_await *opening;
}

}  // namespace ulvox
