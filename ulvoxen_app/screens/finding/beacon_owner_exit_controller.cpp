/*
 * Runs the owner's side of a beacon's exit as one coroutine per press: check, identity
 * confirmation, exchange, outcome. Since each wait may outlast the screen, the press notes
 * m_generation, and covering the page, leaving the foreground or closing raises it, which makes
 * the noted number stale for good. Two guards are asked again after the waits: shown() for the
 * screen alone, current() for the screen and the right to go on. showBeaconOwnerExit() owns the
 * controller and must give it its route, without which no attempt passes either guard.
 */
#include "ulvoxen_app/screens/finding/beacon_owner_exit_controller.h"

#include <exception>
#include <utility>

#include <QUrl>

#include "ulvox_async/async_errors.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/kit/navigator.h"

namespace ulvox {

BeaconOwnerExitController::BeaconOwnerExitController(AppServices& services, Navigator& navigator,
                                                     transport::FindingContactPort port, FindingControl answer,
                                                     std::function<bool()> validity, QObject* parent)
    : QObject(parent),
      m_services(services),
      m_navigator(&navigator),
      m_port(std::move(port)),
      m_answer(std::move(answer)),
      m_validity(std::move(validity)) {
    if (m_services.contains<AppUi>()) {
        m_lifecycle = &m_services.read<AppUi>()->lifecycle();
        // Leaving the foreground drops a running exit's outcome, but for
        // the system's identity dialog, which makes the application
        // inactive while it shows.
        m_lifecycleConnection = connect(m_lifecycle, &AppLifecycleBinding::stateChanged, this,
                                        [this](AppLifecycleState state) {
                                            if (state == AppLifecycleState::resumed) return;
                                            // Only the inactive state is excused during the
                                            // identity dialog; any other state but resumed still
                                            // drops the attempt.
                                            if (state == AppLifecycleState::inactive && m_authenticating) return;
                                            ++m_generation;
                                        });
    }
}

BeaconOwnerExitController::~BeaconOwnerExitController() { QObject::disconnect(m_lifecycleConnection); }

// An answer without a name gives an empty string.
QString BeaconOwnerExitController::name() const {
    return QString::fromStdString(m_answer.beaconName().value_or(std::string()));
}

AppLocalizations BeaconOwnerExitController::localizations() const { return graphTexts(m_services); }

QVariantMap BeaconOwnerExitController::texts() const {
    const AppLocalizations t = localizations();
    return {{QStringLiteral("title"), t.beaconExit()}, {QStringLiteral("leave"), t.beaconExit()}};
}

void BeaconOwnerExitController::setRoute(Navigator::RouteId route) { m_route = route; }

// Called both when the page is covered and when it is uncovered, but only the first raises the
// number. An attempt begun at 4 is stale once covering makes it 5, and uncovering does not bring 4
// back.
void BeaconOwnerExitController::routeChanged() {
    if (!routeCurrent()) ++m_generation;
}

bool BeaconOwnerExitController::routeCurrent() const {
    return m_navigator && m_route && m_navigator->isCurrent(*m_route);
}

void BeaconOwnerExitController::closing() {
    m_closed = true;
    ++m_generation;
    QObject::disconnect(m_lifecycleConnection);
}

// After a closed exit m_done keeps the button from starting another. m_busy is set in run(),
// before its first wait.
void BeaconOwnerExitController::confirm() {
    if (m_busy || m_done || m_closed) return;
    m_work.start([self = QPointer<BeaconOwnerExitController>(this)] { return run(self); }, "beacon owner exit");
}

// Up to the first co_await self is used unchecked, so the controller must be alive at the start.
// Port, answer, validity and texts are copied into the coroutine, as the controller may be gone
// later.
QCoro::Task<void> BeaconOwnerExitController::run(QPointer<BeaconOwnerExitController> self) {
    AppServices* services = &self->m_services;
    const AppLocalizations texts = self->localizations();
    // Without a registered AppUi the content counts as visible.
    AppUi::Guard visible = [] { return true; };
    if (services->contains<AppUi>()) visible = services->read<AppUi>()->captureVisibleContent();
    const std::uint64_t generation = self->m_generation;
    const std::shared_ptr<BeaconOwnerExitPorts> ports =
        services->contains<BeaconOwnerExitPorts>() ? services->read<BeaconOwnerExitPorts>() : nullptr;
    const transport::FindingContactPort port = self->m_port;
    const FindingControl answer = self->m_answer;
    const auto validity = self->m_validity;
    // Still in front: shown, in the same generation, on the current route,
    // with the content visible.
    const auto shown = [self, generation, visible] {
        return self && !self->m_closed && self->m_generation == generation && self->routeCurrent() && visible();
    };
    // A missing validity function does not stand in the way, but missing ports do, and an
    // exception from either counts as a refusal.
    const auto current = [shown, validity, ports, port, answer] {
        try {
            return shown() && (!validity || validity()) && ports && ports->allows(port, answer);
        } catch (...) {
            return false;
        }
    };
    // Returns before m_busy is set, so the owner can simply press again.
    if (!current()) {
        // Too late for this answer, or the screen not in front.
        self->m_message = texts.beaconMoveCloser();
        Q_EMIT self->changed();
        co_return;
    }
    self->m_busy = true;
    self->m_message.clear();
    Q_EMIT self->changed();
    std::optional<QString> message;
    bool closed = false;
    try {
        bool go = true;
        if (services->contains<ActionIdentityConfirmation>()) {
            const auto identity = services->read<ActionIdentityConfirmation>();
            // Three answers: none stops the exit with a message, false goes on without asking,
            // true asks for the confirmation. If the screen went stale meanwhile, the exit stops
            // without a word.
            const std::optional<bool> available = co_await identity->available();
            if (!current()) {
                go = false;
            } else if (!available) {
                message = texts.beaconRecoveryAuth();
                go = false;
            } else if (*available) {
                // Set before the dialog opens, so that the inactive state it causes does not drop
                // this very attempt. It must fall again on both ways out, or a later inactive
                // state would be excused too.
                self->m_authenticating = true;
                bool confirmed = false;
                try {
                    confirmed = co_await identity->confirm(texts.beaconExit(), current);
                } catch (...) {
                    if (self) self->m_authenticating = false;
                    throw;
                }
                if (self) self->m_authenticating = false;
                if (!confirmed) {
                    if (current()) message = texts.beaconRecoveryAuth();
                    go = false;
                }
            }
        }
        // Asked again, since the beacon's answer may have gone stale while the owner was
        // confirming.
        if (go && current()) {
            const safety::BeaconExitResult result = co_await ports->request(port, answer, current);
            // shown() and not current(): the exchange is over, so its result is shown even if the
            // answer is no longer fresh or the runtime no longer allows it.
            if (shown()) {
                switch (result) {
                case safety::BeaconExitResult::closed:
                    closed = true;
                    message = texts.beaconRecoveryClosed();
                    break;
                case safety::BeaconExitResult::moveCloser: message = texts.beaconMoveCloser(); break;
                case safety::BeaconExitResult::unknown: message = texts.beaconRecoveryUnknown(); break;
                }
            }
        }
    } catch (const OperationCancelled&) {
        // Cancellation is passed on and not turned into the "unknown" message.
        throw;
    } catch (...) {
        if (current()) message = texts.beaconRecoveryUnknown();
    }
    // A dropped outcome still gets here while the page lives: the message stays empty as cleared
    // above, and the button is freed.
    if (!self || self->m_closed) co_return;
    if (closed) self->m_done = true;
    if (message) self->m_message = *message;
    self->m_busy = false;
    Q_EMIT self->changed();
}

QCoro::Task<void> showBeaconOwnerExit(AppServices& services, Navigator& navigator, transport::FindingContactPort port,
                                      FindingControl answer, std::function<bool()> validity) {
    auto controller = std::make_unique<BeaconOwnerExitController>(services, navigator, std::move(port),
                                                                  std::move(answer), std::move(validity));
    const auto pushed =
        navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kBeaconOwnerExitPageUrl)),
                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get())}});
    // Without a route there is no page to wait for, and the controller goes with this coroutine.
    if (!pushed) co_return;
    controller->setRoute(pushed->id);
    const auto route = pushed->id;
    // The signal speaks of every route, hence the comparison. With the controller as context, the
    // connection ends with it and the raw pointer is not used afterwards.
    QObject::connect(&navigator, &Navigator::coveredChanged, controller.get(),
                     [raw = controller.get(), route](quint64 id, bool) {
                         if (id == route) raw->routeChanged();
                     });
    // The controller lives as long as its page.
    co_await navigator.routeClosed(*pushed, controller);
}

}  // namespace ulvox
