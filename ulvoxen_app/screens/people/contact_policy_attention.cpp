/*
 * Serves the cover's failure state, texts and retry from callables that attach() stores, whether
 * they come from the service or straight from the caller. When the service is not registered, no
 * failure callable is set and covered() answers false. State changes are announced through
 * changed(), and the getters then read the values afresh.
 */
#include "ulvoxen_app/screens/people/contact_policy_attention.h"

#include <QCoroTask>
#include <QPointer>

#include "ulvox_async/async_log.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/screens/kit/app_graph.h"

namespace ulvox {

ContactPolicyAttentionController::ContactPolicyAttentionController(QObject* parent) : QObject(parent) {}

ContactPolicyAttentionController::~ContactPolicyAttentionController() = default;

void ContactPolicyAttentionController::componentComplete() {
    // An attach() made before completion stands; the graph's services do not replace it.
    if (m_attached) return;
    if (AppServices* services = AppGraph::of(this)) attach(*services);
}

void ContactPolicyAttentionController::attach(AppServices& services) {
    m_texts = graphTexts(services);
    m_attached = true;
    if (!services.contains<ContactAccessService>()) {
        Q_EMIT changed();
        return;
    }
    const std::shared_ptr<ContactAccessService> access = services.read<ContactAccessService>();
    // The handle must stay in m_notifier, because dropping it ends the subscription.
    m_notifier = access->storageFailed.addNotifier([this] { refresh(); });
    attach([access] { return access->storageFailed.value(); }, [access] { return access->retryStorage(); },
           *m_texts);
}

void ContactPolicyAttentionController::attach(std::function<bool()> failed, std::function<QCoro::Task<void>()> retry,
                                              AppLocalizations texts) {
    m_attached = true;
    m_failed = std::move(failed);
    m_retry = std::move(retry);
    m_texts = std::move(texts);
    Q_EMIT changed();
}

void ContactPolicyAttentionController::retry() {
    if (m_retrying || !m_retry) return;
    m_retrying = true;
    Q_EMIT changed();
    m_tasks.start(
        [self = QPointer<ContactPolicyAttentionController>(this), retry = m_retry]() -> QCoro::Task<void> {
            // A failed retry is logged and goes no further, so the code below still clears
            // m_retrying; if it stayed set, later calls of retry() would return at once.
            try {
                co_await retry();
            } catch (...) {
                qCWarning(lcAsync, "Contact policy retry failed: %s",
                          describeException(std::current_exception()).c_str());
            }
            // The controller may be gone after the wait.
            if (!self) co_return;
            self->m_retrying = false;
            Q_EMIT self->changed();
        },
        "contact policy retry");
}

}  // namespace ulvox
