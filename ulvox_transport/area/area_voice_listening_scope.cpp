/*
 * Turns a screen's showing and hiding into generation steps and passes its clip requests to a
 * weakly held service, so once that service is gone a request simply completes with no clip.
 */
#include "ulvox_transport/area/area_voice_listening_scope.h"

#include <utility>

#include <QCoroTask>

namespace ulvox {

AreaVoiceListeningScope::AreaVoiceListeningScope(std::weak_ptr<AreaVoiceScopeService> service, bool autoplay)
    : m_service(std::move(service)), m_autoplay(autoplay) {}

void AreaVoiceListeningScope::context(bool inContext) {
    if (m_closed || inContext == m_inContext) return;
    m_inContext = inContext;
    if (inContext) return;
    // Raised on leaving, not on entering: a use made at generation 0 fails holds(0) even after the
    // screen returns, because generation() is 1 by then.
    ++m_generation;
    if (const auto service = m_service.lock()) service->removeUses(*this);
}

QCoro::Task<std::optional<LocalAacClip>> AreaVoiceListeningScope::request(AreaPost post) {
    // The service is kept for the request, so a service closing meanwhile
    // completes it instead of vanishing under it.
    const auto service = m_service.lock();
    if (!service) co_return std::nullopt;
    auto requesting = service->request(shared_from_this(), std::move(post));
    auto clip = co_await requesting;
    co_return clip;
}

void AreaVoiceListeningScope::close() {
    if (m_closed) return;
    m_closed = true;
    m_inContext = false;
    ++m_generation;
    if (const auto service = m_service.lock()) {
        service->removeUses(*this);
        service->forgetScope(*this);
    }
}

}  // namespace ulvox
