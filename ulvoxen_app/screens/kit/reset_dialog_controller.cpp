/*
 * Holds the dialog's texts and runs its reset action as a task of m_tasks. All properties share
 * the changed signal, which goes out when the run starts and again when it ends, with m_busy and
 * m_error already updated.
 */
#include "ulvoxen_app/screens/kit/reset_dialog_controller.h"

#include <QCoroTask>

#include "ulvox_async/async_errors.h"
#include "ulvox_async/timeouts.h"

namespace ulvox {

ResetDialogController::ResetDialogController(Texts texts, Action action, QObject* parent)
    : QObject(parent), m_texts(std::move(texts)), m_action(std::move(action)) {}

ResetDialogController::ResetDialogController(QObject* parent) : QObject(parent) {}

ResetDialogController::~ResetDialogController() = default;

void ResetDialogController::configure(Texts texts, Action action) {
    m_texts = std::move(texts);
    m_action = std::move(action);
    Q_EMIT changed();
}

QString ResetDialogController::semanticLabel() const {
    if (!m_texts.semanticLabel.isEmpty()) return m_texts.semanticLabel;
    if (!m_texts.title.isEmpty()) return m_texts.title;
    return m_texts.action;
}

void ResetDialogController::reset() {
    // A controller not yet configured has no action, so a call then does nothing, like one made
    // during a run.
    if (m_busy || !m_action) return;
    m_busy = true;
    m_error.clear();
    Q_EMIT changed();
    m_tasks.start([this]() -> QCoro::Task<void> {
        bool failed = false;
        try {
            auto resetting = withCancellation(m_tasks.token(), m_action());
            co_await std::move(resetting);
        } catch (const OperationCancelled&) {
            // Rethrown so that a cancelled run skips the lines below and neither touches the
            // members nor emits changed.
            throw;
        } catch (const std::exception&) {
            failed = true;
        }
        if (failed) m_error = m_texts.failure;
        m_busy = false;
        Q_EMIT changed();
    }, "local data reset");
}

}  // namespace ulvox
