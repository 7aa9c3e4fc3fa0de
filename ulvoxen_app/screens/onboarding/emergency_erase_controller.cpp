/*
 * Counts presses, opens a confirmation on the third and passes its approval on to an erase
 * callback together with a check that can be asked again later. Lifecycle, visibility, focus and
 * route signals lead to withdraw or routeCovered, which make earlier approvals stale by raising
 * m_generation. A dialog is never removed directly: retireConfirmation queues the removal, and the
 * task started in press sees the route close and resets the state. attach has to run first, since
 * foreground refuses presses until then.
 */
#include "ulvoxen_app/screens/onboarding/emergency_erase_controller.h"

#include <QCoroTask>
#include <QMetaObject>
#include <QUrl>
#include <QVariantMap>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/application_runtime_port.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/kit/reset_dialog_controller.h"
#include "ulvoxen_app/storage/reset/local_data_reset.h"

namespace ulvox {

namespace {

const QUrl kResetDialogUrl(QStringLiteral("qrc:/qt-project.org/imports/Ulvoxen/Kit/LocalDataResetDialog.qml"));

}  // namespace

EmergencyEraseController::EmergencyEraseController(QObject* parent) : QObject(parent) {}

EmergencyEraseController::~EmergencyEraseController() = default;

void EmergencyEraseController::componentComplete() {
    if (m_attached) return;
    if (AppServices* services = AppGraph::of(this)) attach(*services);
}

void EmergencyEraseController::attach(AppServices& services, AppLifecycleBinding* lifecycle) {
    m_attached = true;
    m_texts = graphTexts(services);
    m_lifecycle = lifecycle != nullptr ? lifecycle : &AppLifecycleBinding::instance();
    connect(m_lifecycle, &AppLifecycleBinding::stateChanged, this, [this](AppLifecycleState state) {
        if (state != AppLifecycleState::resumed) withdraw();
    });
    if (services.contains<AppUi>()) {
        m_ui = services.read<AppUi>();
        connect(m_ui.get(), &AppUi::contentVisibleChanged, this, [this](bool visible) {
            if (!visible) withdraw();
        });
        // Without a context no navigator is kept. Presses still count then, but the third finds
        // nothing to push the dialog on and puts the count back to 0.
        if (m_ui->hasContext()) {
            Navigator& navigator = screensRootOf(*m_ui).navigator();
            m_navigator = &navigator;
            m_pageRoute = navigator.currentRoute();
            connect(&navigator, &Navigator::coveredChanged, this,
                    [this](quint64 route, bool covered) { routeCovered(route, covered); });
        }
    }
    // The running graph's erase: the runtime starts the reset only for the
    // graph the page was opened from, and asks the page's check once more.
    if (!m_erase) {
        const std::shared_ptr<ApplicationRuntimePort> runtime =
            services.contains<ApplicationRuntimePort>() ? services.read<ApplicationRuntimePort>() : nullptr;
        const std::shared_ptr<LocalDataReset> reset =
            services.contains<LocalDataReset>() ? services.read<LocalDataReset>() : nullptr;
        // A plain pointer that does not keep the graph alive; the callback merely passes it on to
        // tell the runtime which graph is asking.
        AppServices* caller = &services;
        m_erase = [runtime, reset, caller](std::function<bool()> canAdmit) -> SharedResult<bool> {
            if (!runtime || !reset) return SharedResult<bool>::failed(StateError("Local data reset unavailable"));
            // The runtime refuses a page of an earlier graph.
            return runtime->requestEmergencyEraseFor(caller, *reset, std::move(canAdmit));
        };
    }
    Q_EMIT changed();
}

// A callback set before attach is kept, because attach fills in only an empty one. The counter is
// what invalidates an open dialog: one opened at 0 is refused once it reads 1.
void EmergencyEraseController::setErase(Erase erase) {
    m_erase = std::move(erase);
    ++m_eraseGeneration;
}

bool EmergencyEraseController::foreground() const {
    if (!m_attached) return false;
    if (m_ui && !m_ui->hasVisibleContent()) return false;
    if (!m_viewFocused) return false;
    // Without a reported state yet the application counts as in front.
    return !m_lifecycle || !m_lifecycle->state() || m_lifecycle->isResumed();
}

// Having no navigator counts as current here, whereas canAdmit insists on one. With a navigator,
// the page must still be the route on top.
bool EmergencyEraseController::pageCurrent() const {
    if (!m_navigator) return true;
    return m_pageRoute && m_navigator->isCurrent(*m_pageRoute);
}

void EmergencyEraseController::setViewFocused(bool focused) {
    if (m_viewFocused == focused) return;
    m_viewFocused = focused;
    if (!foreground()) withdraw();
    Q_EMIT changed();
}

void EmergencyEraseController::press() {
    if (m_confirming || !foreground() || !pageCurrent()) return;
    if (m_count < 2) {
        ++m_count;
        Q_EMIT changed();
        return;
    }
    // The third press leaves m_count at 2 and takes a new generation. If that makes it 1, the
    // dialog carries 1; a lost focus raises the member to 2, and canAdmit(1, ...) fails from then
    // on.
    ++m_generation;
    const int generation = m_generation;
    const int eraseGeneration = m_eraseGeneration;
    m_contentCheck = m_ui ? m_ui->captureVisibleContent() : std::function<bool()>([] { return true; });
    // Set before the push, so that routeCovered does not take the page being covered by its own
    // dialog for another screen and reset the count.
    m_confirming = true;
    Q_EMIT changed();

    ResetDialogController::Texts texts;
    if (m_texts) {
        texts.semanticLabel = m_texts->emergencyEraseTitle();
        texts.explanation = m_texts->eraseLocalDataExplanation();
        texts.action = m_texts->deleteAction();
        texts.cancel = m_texts->cancel();
        texts.failure = m_texts->storageUnavailableBody();
    }
    QPointer<EmergencyEraseController> self(this);
    // This replaces, and so destroys, the controller of the previous confirmation. m_confirming
    // keeps press from getting here while a dialog is still open.
    m_dialog = std::make_unique<ResetDialogController>(
        std::move(texts), [self, generation, eraseGeneration]() -> QCoro::Task<void> {
            if (!self) co_return;
            auto confirming = self->confirm(generation, eraseGeneration);
            co_await std::move(confirming);
        });
    std::optional<Navigator::Pushed> pushed;
    if (m_navigator) {
        pushed = m_navigator->push(RouteKind::dialog, kResetDialogUrl,
                                   {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(m_dialog.get())},
                                    {QStringLiteral("confirmKey"), QStringLiteral("emergency-erase-confirm")}});
    }
    if (!pushed) {
        m_confirming = false;
        m_count = 0;
        Q_EMIT changed();
        return;
    }
    m_dialogRoute = pushed->id;
    // After a successful push this task alone clears m_confirming, however the dialog was closed.
    // Until it has run, further presses are ignored.
    m_tasks.start([this, shown = *pushed, navigator = m_navigator.data()]() -> QCoro::Task<void> {
        try {
            // Ends at once when this page goes, or the navigator goes from
            // under the dialog.
            auto waiting = navigator->routeClosed(shown, m_tasks.token());
            co_await std::move(waiting);
        } catch (const OperationCancelled&) {
            // Cancellation may mean that the page is going away, so no member is touched after it.
            // Other errors fall through and reset the state as a normal close does.
            throw;
        } catch (const std::exception&) {
        }
        m_dialogRoute.reset();
        m_confirming = false;
        m_count = 0;
        Q_EMIT changed();
    });
}

// Compares the values captured at the third press with the present ones, so one withdrawal,
// callback change or newer dialog is enough to refuse. The content check captured with that press
// must hold as well.
bool EmergencyEraseController::canAdmit(int generation, std::uint64_t dialogRoute, int eraseGeneration) const {
    return foreground() && m_contentCheck && m_contentCheck() && m_generation == generation &&
           m_eraseGeneration == eraseGeneration && m_dialogRoute == dialogRoute && m_navigator &&
           m_navigator->isCurrent(dialogRoute);
}

QCoro::Task<void> EmergencyEraseController::confirm(int generation, int eraseGeneration) {
    if (!m_dialogRoute) co_return;
    const std::uint64_t route = *m_dialogRoute;
    if (!canAdmit(generation, route, eraseGeneration) || !m_erase) {
        retireConfirmation(route);
        co_return;
    }
    QPointer<EmergencyEraseController> self(this);
    // The runtime may ask after the page is gone, so the check holds a guarded pointer and then
    // answers false.
    const auto admit = [self, generation, route, eraseGeneration] {
        return self && self->canAdmit(generation, route, eraseGeneration);
    };
    // Raised before the callback runs: from here on withdraw leaves the dialog in place and just
    // makes the check fail.
    m_erasing = true;
    Q_EMIT changed();
    bool started = false;
    try {
        const SharedResult<bool> erasing = m_erase(admit);
        auto waiting = erasing.wait(m_tasks.token());
        started = co_await std::move(waiting);
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        // The dialog shows the failure; the page only stops erasing.
        m_erasing = false;
        Q_EMIT changed();
        throw;
    }
    m_erasing = false;
    Q_EMIT changed();
    // A refused erase removes the dialog here, which also makes up for a withdrawal that came
    // while m_erasing was set.
    if (!started) retireConfirmation(route);
}

// m_confirming stays true after this until the route has closed. During an erase only the
// generation moves, since confirm settles the dialog once the callback has answered.
void EmergencyEraseController::withdraw() {
    if (!m_attached || (m_count == 0 && !m_confirming)) return;
    ++m_generation;
    if (m_erasing) return;
    m_count = 0;
    Q_EMIT changed();
    retireConfirmation(m_dialogRoute);
}

void EmergencyEraseController::retireConfirmation(std::optional<std::uint64_t> route) {
    if (!route) return;
    // After the current turn: the dialog may be the one that is confirming.
    QPointer<EmergencyEraseController> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, route = *route] {
            // Things may have changed since the call was queued: an erase may have begun, or
            // another dialog taken the place of this one. A second queued removal finds the route
            // gone and does nothing.
            if (!self || self->m_erasing || self->m_dialogRoute != route || !self->m_navigator) return;
            if (self->m_navigator->contains(route)) self->m_navigator->removeRoute(route);
        },
        Qt::QueuedConnection);
}

void EmergencyEraseController::routeCovered(std::uint64_t route, bool covered) {
    if (m_dialogRoute && route == *m_dialogRoute) {
        // Uncovering matters only after a withdrawal, when the count is already 0: the removal is
        // then queued again. An uncovered dialog with its count still at 2 stays open.
        if (covered || m_count == 0) withdraw();
        return;
    }
    if (m_pageRoute && route == *m_pageRoute && covered && !m_confirming && m_count > 0) {
        m_count = 0;
        ++m_generation;
        Q_EMIT changed();
    }
}

QString EmergencyEraseController::title() const { return m_texts ? m_texts->emergencyEraseTitle() : QString(); }
QString EmergencyEraseController::prompt() const { return m_texts ? m_texts->emergencyErasePrompt() : QString(); }

QString EmergencyEraseController::buttonText() const {
    if (!m_texts) return {};
    // One press gives 3 - 1 = 2 remaining and two give 1. The count never reaches 3, so the text
    // stays at 1 while the dialog is open, unless a withdrawal sets it back.
    return m_count == 0 ? m_texts->emergencyEraseAction() : m_texts->emergencyEraseRemaining(3 - m_count);
}

}  // namespace ulvox
