/*
 * Takes one SOS from opening to dispatch as a coroutine, and holds the dialog helpers it shares
 * with the meeting point. The audience lives in one shared object: the picker's task changes it
 * while the dialog is open, and the flow reads it for the dispatch after that task has been
 * closed. What was true before a wait is asked again after it, since login, screen and contact
 * access can change meanwhile. showSosDialog binds the ports through weak pointers, and
 * showControlledDialog owns a controller until its route closes and the view takes it over.
 */
#include "ulvoxen_app/screens/safety/sos_dialog_flow.h"

#include <exception>
#include <memory>

#include <QCoroTask>
#include <QPointer>

#include "ulvox_async/async_errors.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/safety/sos/sender/sos_sender_service.h"
#include "ulvoxen_app/screens/kit/alert_dialog.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/screens/safety/sos_recipients_controller.h"

namespace ulvox {

namespace {

// Compared with the whole text of a StateError; any other wording gets the generic message.
constexpr const char* kPublicRateLimit = "Public rate limit";

// Answers for a port that was not set. Callers pass the cautious value where it matters: an unset
// canCommunicate counts as false, an unset contactsRestricted as true, while an unset shown or
// foreground does not stop the flow.
bool holds(const std::function<bool()>& check, bool otherwise = true) { return check ? check() : otherwise; }

}  // namespace

QCoro::Task<void> runSosDialog(SosDialogPorts ports, TimerFactory& timers, AppLocalizations texts) {
    if (!holds(ports.canCommunicate, false)) co_return;
    if (ports.ready) {
        auto readying = ports.ready();
        co_await readying;
    }
    // Waiting for the sender can take a while; the login may have been lost or the screen left
    // since the first check.
    if (!holds(ports.shown) || !holds(ports.canCommunicate, false)) co_return;

    const bool restrictedAtStart = holds(ports.contactsRestricted, true);
    const bool unreadable = holds(ports.selectionUnreadable, false);
    // Shared, because the send check, the picker's task and the dispatch below must all see the
    // same audience; with a copy, a change of recipients would not reach the dispatch.
    auto audience = std::make_shared<SosAudience>(firstSosAudience(
        restrictedAtStart, unreadable, ports.rememberedNearby ? ports.rememberedNearby() : std::nullopt,
        ports.initialTargets ? ports.initialTargets() : std::vector<PrivateTarget>{}));

    // Contact access is asked live here, not taken from restrictedAtStart, so a restriction that
    // begins or ends while the dialog is open counts at once.
    const auto canSend = [ports, audience] {
        return sosCanSend(holds(ports.canCommunicate, false), holds(ports.contactsRestricted, true), *audience);
    };
    // Change: the picker, then the new audience for this opening, remembered.
    auto changes = std::make_shared<TaskOwner>();
    // Empty for now, as the change task is defined before the controller exists. It is filled once
    // the dialog is made and becomes null by itself when the controller is deleted.
    auto dialogHandle = std::make_shared<QPointer<LocationMessageController>>();
    const auto change = [ports, audience, dialogHandle, texts]() -> QCoro::Task<void> {
        if (!ports.pickRecipients) co_return;
        auto picking = ports.pickRecipients(audience->nearby, audience->targets);
        const std::optional<SosRecipients> picked = co_await picking;
        const QPointer<LocationMessageController> current = *dialogHandle;
        // The picker may answer after the dialog has gone or has already finished its message. The
        // audience must not change then, or the message would go to others than those shown when
        // it was finished.
        if (!picked || !current || current->result() || !holds(ports.shown)) co_return;
        audience->nearby = picked->nearby;
        // Choosing people nearby in the picker counts as confirming them, which the check before
        // the dispatch demands while contacts are restricted.
        audience->nearbyConfirmed = picked->nearby;
        audience->targets = picked->targets;
        current->setAudience(sosRecipientsLine(*audience, texts), audience->nearby,
                             !(audience->nearby && audience->targets.empty()));
        // A failure here is only told: the new audience already applies to this opening and stays
        // in force.
        try {
            auto remembering = ports.rememberSelection(audience->nearby, audience->targets);
            co_await remembering;
        } catch (const std::exception&) {
            if (holds(ports.shown) && ports.alert) ports.alert(texts.error_generic());
        }
    };

    LocationMessageInputs inputs;
    inputs.recipients = sosRecipientsLine(*audience, texts);
    inputs.canSend = canSend;
    inputs.publicSos = audience->nearby;
    // False only for an SOS that goes to people nearby and nobody else. Nearby with two targets
    // gives true, and so does no nearby with no targets.
    inputs.privateSos = !(audience->nearby && audience->targets.empty());
    // Starts the task and returns, so the dialog goes on while the picker is open. The owner lets
    // the flow wait for the task's end later.
    inputs.chooseRecipients = [changes, change] { changes->start([change] { return change(); }, "SOS recipients"); };
    inputs.initialText = texts.sosDefaultMessage();
    inputs.autoStart = true;
    inputs.inFront = [ports] { return holds(ports.shown) && holds(ports.foreground); };
    auto dialog = std::make_unique<LocationMessageController>(std::move(inputs), timers, texts);
    *dialogHandle = dialog.get();
    // The result is copied out at the moment the controller finishes, because showDialog may hand
    // the controller to the view and the flow may not touch it afterwards.
    auto draft = std::make_shared<std::optional<MeetingPointDraft>>();
    LocationMessageController* raw = dialog.get();
    QObject::connect(raw, &LocationMessageController::finished, raw, [raw, draft] {
        if (raw->result()) *draft = *raw->result();
    });

    if (ports.showDialog) {
        auto showing = ports.showDialog(dialog);
        co_await showing;
    }
    // A dialog closed from under the flow (back) finished nothing.
    if (dialog) dialog->stop();
    // Closed and waited for before the audience is read again, so no picker answer can alter it
    // between the checks and the dispatch.
    auto closingChanges = changes->close();
    co_await closingChanges;
    // Closed without finishing: nothing is sent and nothing further is remembered.
    if (!*draft) co_return;

    if (!holds(ports.shown) || !holds(ports.canCommunicate, false)) co_return;
    // A remembered nearby choice is not enough while contacts are restricted. With nearby true and
    // nearbyConfirmed false the flow ends without sending, also when the restriction began only
    // after the dialog opened.
    if (audience->nearby && holds(ports.contactsRestricted, true) && !audience->nearbyConfirmed) co_return;
    if (!holds(ports.foreground)) co_return;

    try {
        auto dispatching = ports.dispatch((*draft)->location, audience->nearby, audience->targets, sosText(**draft));
        co_await dispatching;
    } catch (const OperationCancelled&) {
        // Cancellation is no failure to report; it passes to the caller, and showSosDialog ends
        // quietly on it.
        throw;
    } catch (const StateError& error) {
        if (holds(ports.shown) && ports.message) {
            ports.message(std::string(error.what()) == kPublicRateLimit ? texts.areaWait() : texts.error_generic());
        }
        // Leaves before the remembering below, which follows only a dispatch that went through.
        co_return;
    } catch (const std::exception&) {
        if (holds(ports.shown) && ports.message) ports.message(texts.error_generic());
        co_return;
    }
    // The sender may have closed during the dispatch; its selection is then left alone.
    if (holds(ports.senderClosed, false)) co_return;
    try {
        auto remembering = ports.rememberSelection(audience->nearby, audience->targets);
        co_await remembering;
    } catch (const std::exception&) {
        // The dispatch has already succeeded at this point, so this message concerns the
        // remembering alone.
        if (holds(ports.shown) && ports.message) ports.message(texts.error_generic());
    }
}

}  // namespace ulvox

namespace ulvox {

namespace {

// The reference points into the waiting flow's frame. If the interface is gone the controller
// stays with the flow, which stops it; otherwise release() empties the flow's pointer, its own
// stop is skipped, and the callback here has to do it.
QCoro::Task<void> showLocationDialog(std::weak_ptr<AppUi> weakUi, std::unique_ptr<LocationMessageController>& dialog) {
    const auto ui = weakUi.lock();
    if (!ui || !dialog) co_return;
    // A dialog closed from under it (back) ends its countdown.
    auto showing = showControlledDialog(*ui, QUrl(QString::fromLatin1(kLocationMessageDialogUrl)),
                                        std::unique_ptr<QObject>(dialog.release()), [](QObject& controller) {
                                            static_cast<LocationMessageController&>(controller).stop();
                                        });
    co_await showing;
}

// Gives a choice only when the dialog closed with "continue"; any other result, or a dialog that
// could not be shown, gives none, and the flow keeps its audience.
QCoro::Task<std::optional<SosRecipients>> pickOn(std::weak_ptr<AppUi> weakUi,
                                                 std::weak_ptr<sos::SosSenderService> weakSender,
                                                 AppLocalizations texts, bool nearby,
                                                 std::vector<PrivateTarget> targets) {
    const auto ui = weakUi.lock();
    if (!ui) co_return std::nullopt;
    auto picker = std::make_unique<SosRecipientsController>(
        nearby, targets,
        [weakSender] {
            const auto sender = weakSender.lock();
            return sender ? sender->availableTargets() : std::vector<PrivateTarget>{};
        },
        texts);
    // Filled by the callback while the controller is still owned by the helper, which runs it
    // before completing, so the choice is ready when the answer is examined.
    auto picked = std::make_shared<SosRecipients>();
    auto showing = showControlledDialog(*ui, QUrl(QString::fromLatin1(kSosRecipientsDialogUrl)), std::move(picker),
                                        [picked](QObject& controller) {
                                            auto& done = static_cast<SosRecipientsController&>(controller);
                                            *picked = SosRecipients{done.nearby(), done.chosen()};
                                        });
    const std::optional<QVariant> answer = co_await showing;
    if (!answer || answer->toString() != QStringLiteral("continue")) co_return std::nullopt;
    co_return *picked;
}

}  // namespace

// Contact access is the one optional service: without it contacts count as restricted. The ports
// hold the services weakly, so an open dialog does not keep them alive, and each port has an
// answer for a service that has gone.
QCoro::Task<void> showSosDialog(AppServices& services, std::function<bool()> shown) {
    if (!services.contains<AppUi>() || !services.contains<sos::SosSenderService>() ||
        !services.contains<LoginController>()) {
        co_return;
    }
    const std::weak_ptr<AppUi> weakUi = services.read<AppUi>();
    const std::weak_ptr<sos::SosSenderService> weakSender = services.read<sos::SosSenderService>();
    const std::weak_ptr<LoginController> weakLogin = services.read<LoginController>();
    const std::weak_ptr<ContactAccessService> weakAccess =
        services.contains<ContactAccessService>() ? services.read<ContactAccessService>() : nullptr;
    const AppLocalizations texts = graphTexts(services);

    SosDialogPorts ports;
    ports.canCommunicate = [weakLogin] {
        const auto login = weakLogin.lock();
        return login && login->canCommunicate();
    };
    ports.contactsRestricted = [weakAccess] {
        const auto access = weakAccess.lock();
        // A missing service restricts, so people nearby need an explicit confirmation in the
        // picker.
        return !access || access->restricted.value();
    };
    ports.foreground = [weakUi] {
        const auto ui = weakUi.lock();
        return ui && ui->lifecycle().isResumed();
    };
    ports.shown = [weakUi, shown] {
        const auto ui = weakUi.lock();
        return ui && ui->hasContext() && (!shown || shown());
    };
    ports.ready = [weakSender]() -> QCoro::Task<void> {
        const auto sender = weakSender.lock();
        if (!sender) co_return;
        auto waiting = sender->ready();
        co_await waiting;
    };
    ports.selectionUnreadable = [weakSender] {
        const auto sender = weakSender.lock();
        // A sender that has gone counts as an unreadable selection, not as an empty one.
        return !sender || sender->selectionUnreadable();
    };
    ports.rememberedNearby = [weakSender]() -> std::optional<bool> {
        const auto sender = weakSender.lock();
        return sender ? sender->rememberedNearby() : std::nullopt;
    };
    ports.initialTargets = [weakSender] {
        const auto sender = weakSender.lock();
        return sender ? sender->initialTargets() : std::vector<PrivateTarget>{};
    };
    ports.rememberSelection = [weakSender](bool nearby, std::vector<PrivateTarget> targets) -> QCoro::Task<void> {
        const auto sender = weakSender.lock();
        // Thrown rather than ignored, so that the flow's handlers tell the user the choice was not
        // kept.
        if (!sender) throw StateError(sos::kSelectionUnavailable);
        auto remembering = sender->rememberSelection(nearby, std::move(targets));
        co_await remembering;
    };
    ports.dispatch = [weakSender](std::optional<SharedLocation> location, bool nearby,
                                  std::vector<PrivateTarget> targets, std::string text) -> QCoro::Task<void> {
        const auto sender = weakSender.lock();
        // Not the rate limit text, so the flow shows the generic message for it.
        if (!sender) throw StateError("SOS sender unavailable");
        sos::SosDispatchRequest request;
        request.location = std::move(location);
        request.nearby = nearby;
        request.targets = std::move(targets);
        request.text = std::move(text);
        auto dispatching = sender->dispatch(std::move(request));
        co_await dispatching;
    };
    ports.senderClosed = [weakSender] {
        const auto sender = weakSender.lock();
        return !sender || sender->isClosed();
    };
    ports.showDialog = [weakUi](std::unique_ptr<LocationMessageController>& dialog) {
        return showLocationDialog(weakUi, dialog);
    };
    ports.pickRecipients = [weakUi, weakSender, texts](bool nearby, std::vector<PrivateTarget> targets) {
        return pickOn(weakUi, weakSender, texts, nearby, std::move(targets));
    };
    ports.message = [weakUi](QString text) {
        if (const auto ui = weakUi.lock()) ui->message(std::string(), text.toStdString());
    };
    ports.alert = [weakUi, texts](QString text) {
        const auto ui = weakUi.lock();
        if (!ui) return;
        // Told, not awaited: the opening goes on under it.
        auto shownAlert = std::make_shared<TaskOwner>();
        shownAlert->start([ui, texts, text, shownAlert]() -> QCoro::Task<void> {
            std::vector<AlertAction> actions{{QStringLiteral("close"), texts.close()}};
            auto asking = showAlertDialogBox(*ui, QString(), text, std::move(actions));
            co_await asking;
        });
    };
    // The flow takes the timers by reference; this frame keeps them until the flow has ended.
    auto timers = std::make_shared<SystemTimerFactory>();
    try {
        auto running = runSosDialog(std::move(ports), *timers, texts);
        co_await running;
    } catch (const OperationCancelled&) {
    }
}

}  // namespace ulvox

namespace ulvox {

// The page gets a bare pointer to the controller, so the controller has to stay alive as long as
// the page is bound to it. Ownership stays here while the route is open and moves to the view
// after `read`.
QCoro::Task<std::optional<QVariant>> showControlledDialog(AppUi& ui, QUrl dialog, std::unique_ptr<QObject> controller,
                                                          std::function<void(QObject& controller)> read) {
    if (!ui.root() || !ui.hasContext() || !controller) co_return std::nullopt;
    Navigator& navigator = screensRootOf(ui).navigator();
    const auto pushed = navigator.push(RouteKind::dialog, dialog,
                                       {{QStringLiteral("controller"), QVariant::fromValue(controller.get())}});
    // The controller is destroyed on return here, and `read` is not run.
    if (!pushed) co_return std::nullopt;
    QVariant result;
    try {
        auto closing = navigator.routeClosed(*pushed);
        result = co_await closing;
    } catch (const OperationCancelled&) {
        // The page may still be bound to the controller when the wait is cancelled, so its
        // deletion is left to the event loop. `read` is skipped on this path.
        controller.release()->deleteLater();
        throw;
    }
    // Before the hand-over, as the controller belongs to the view afterwards.
    if (read) read(*controller);
    // The view binds to the controller until it has faded out.
    Navigator::leaveToView(*pushed, controller);
    // A dialog that was shown gives a value even if its QVariant is empty; none means that nothing
    // was shown.
    co_return result;
}

}  // namespace ulvox

namespace ulvox {

QCoro::Task<std::optional<MeetingPointDraft>> showMeetingPointDialog(AppUi& ui, AppLocalizations texts,
                                                                    QString recipients,
                                                                    std::function<bool()> canSend) {
    // A meeting point has no countdown: the timers are never started.
    static SystemTimerFactory timers;
    LocationMessageInputs inputs;
    inputs.recipients = std::move(recipients);
    // autoStart, which the SOS flow turns on, is left at its default here.
    inputs.canSend = std::move(canSend);
    auto dialog = std::make_unique<LocationMessageController>(std::move(inputs), timers, std::move(texts));
    auto draft = std::make_shared<std::optional<MeetingPointDraft>>();
    LocationMessageController* raw = dialog.get();
    // Connected before the controller is moved into the helper below; the raw pointer serves only
    // this connection, which ends with the controller.
    QObject::connect(raw, &LocationMessageController::finished, raw, [raw, draft] {
        if (raw->result()) *draft = *raw->result();
    });
    auto showing = showControlledDialog(ui, QUrl(QString::fromLatin1(kLocationMessageDialogUrl)), std::move(dialog));
    co_await showing;
    // Still empty when the dialog was closed without finishing or could not be shown.
    co_return *draft;
}

}  // namespace ulvox
