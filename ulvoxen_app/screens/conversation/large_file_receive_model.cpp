/*
 * Runs the consent flow for one offered file as an owned task and reports its progress through the
 * busy flag. Binding supplies the ports and the offer; a press before that does nothing.
 */
#include "ulvoxen_app/screens/conversation/large_file_receive_model.h"

#include <exception>

#include <QCoroTask>

#include "ulvox_async/async_errors.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

LargeFileReceiveModel::LargeFileReceiveModel(QObject* parent)
    : QObject(parent), m_alive(std::make_shared<const int>(0)) {}

// The token expires before the members are destroyed, so a flow that asks during teardown learns
// that the button is gone.
LargeFileReceiveModel::~LargeFileReceiveModel() { m_alive.reset(); }

// The ui must not be null, as its locale is read here; English stands in when no locale is set.
void LargeFileReceiveModel::bind(std::shared_ptr<AppUi> ui, LargeFileReceivePorts ports, LargeFileOffer offer) {
    m_ui = std::move(ui);
    m_ports = std::move(ports);
    m_offer = std::move(offer);
    m_label = lookupAppLocalizations(m_ui->locale().value_or(LocaleCode::parse(u"en"))).largeFileReceiveAction();
    Q_EMIT changed();
}

void LargeFileReceiveModel::press() {
    if (m_busy || !m_ui) return;
    m_busy = true;
    Q_EMIT changed();
    const std::weak_ptr<const int> alive = m_alive;
    auto ui = m_ui;
    m_tasks.start(
        [this, alive, ui]() -> QCoro::Task<void> {
            auto shown = [alive] { return !alive.expired(); };
            try {
                auto flow = runLargeFileReceive(*ui, m_ports, m_offer, shown);
                co_await flow;
            } catch (const OperationCancelled&) {
                // The navigator went from under the consent dialog: no failure.
            } catch (const std::exception& error) {
                qWarning("The receive-file flow failed: %s", error.what());
            }
            // After the wait the model may be destroyed, so no member is touched before this
            // check.
            if (alive.expired()) co_return;
            m_busy = false;
            Q_EMIT changed();
        },
        "large file receive");
}

}  // namespace ulvox
