/*
 * Mirrors the notice held by the safety status service without storing a copy. The service's
 * change signal is passed on as changed(), and shown() and text() then query the service again.
 * Only a weak reference is kept, so the card does not prolong the service's life and is hidden
 * once it is gone.
 */
#include "ulvoxen_app/screens/safety/safety_notice_card.h"

#include <QCoroTask>

#include "ulvoxen_app/safety/status/safety_status_service.h"

namespace ulvox {

SafetyNoticeCardController::SafetyNoticeCardController(std::shared_ptr<safety::SafetyStatusService> service,
                                                       AppLocalizations texts,
                                                       std::function<QCoro::Task<bool>()> review,
                                                       std::function<void()> failed, QObject* parent)
    : QObject(parent),
      m_service(service),
      m_texts(std::move(texts)),
      m_review(std::move(review)),
      m_failed(std::move(failed)) {
    if (service) {
        m_connection = connect(service.get(), &AppLifecycle::changed, this, &SafetyNoticeCardController::changed);
    }
}

// Cut before the members are destroyed; QObject's own destructor would do so only after them.
SafetyNoticeCardController::~SafetyNoticeCardController() { disconnect(m_connection); }

bool SafetyNoticeCardController::shown() const {
    const auto service = m_service.lock();
    return service && service->notice().has_value();
}

QString SafetyNoticeCardController::text() const {
    const auto service = m_service.lock();
    if (!service || !service->notice()) return {};
    // Expiry takes precedence: a notice that has expired and also names groups shows the expiry
    // sentence here.
    return service->notice()->expired ? m_texts.safetyExpired() : m_texts.safetyIssue();
}

QVariantMap SafetyNoticeCardController::texts() const { return {{QStringLiteral("review"), m_texts.safetyReview()}}; }

// Returns at once while the dialog runs as a task. The dialog's answer is not used, as the card
// follows the service's signal; an exception is reported through m_failed and goes no further.
void SafetyNoticeCardController::review() {
    if (!m_review) return;
    m_tasks.start([this]() -> QCoro::Task<void> {
        try {
            auto reviewing = m_review();
            co_await reviewing;
        } catch (const std::exception&) {
            if (m_failed) m_failed();
        }
    });
}

}  // namespace ulvox
