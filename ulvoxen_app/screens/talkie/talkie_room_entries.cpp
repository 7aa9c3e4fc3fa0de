/*
 * Runs one walkie-talkie page from menu tap to closed room. The open functions hand a coroutine to
 * the navigator; the show functions supply what differs per kind, namely the controller type and a
 * maker for it, to one shared template. That template builds the page controller, pushes the page,
 * then stays suspended until the route closes, so its own frame owns the controller for the page's
 * whole life. The order matters: the old room is removed before the busy test, the route id is
 * stored before the controller is attached, and the controller is disposed before it is handed to
 * the leaving view.
 */
#include "ulvoxen_app/screens/talkie/talkie_room_entries.h"

#include <optional>
#include <utility>

#include <QCoroTask>
#include <QLoggingCategory>
#include <QPointer>
#include <QUrl>

#include "ulvox_async/async_log.h"
#include "ulvox_async/cancellation.h"
#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/screens/kit/haptic_feedback.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/screens/messages/messages_controller.h"
#include "ulvoxen_app/screens/talkie/talkie_page_controller.h"
#include "ulvoxen_app/talkie/talkie_room_controllers.h"

namespace ulvox {
namespace {
Q_LOGGING_CATEGORY(lcTalkieEntry, "ulvox.talkie.entry")

constexpr const char* kTalkiePageUrl = "qrc:/qt-project.org/imports/Ulvoxen/Talkie/TalkiePage.qml";

// Created on the first call and kept until the process ends, so the raw pointer stored in a page's
// inputs outlives every page.
TimerFactory& screenTimers() {
    static SystemTimerFactory timers;
    return timers;
}

}  // namespace

// Each service is asked only if it is registered, so a graph with neither counts as not busy. A
// note under review answers first, and the microphone is then not asked about.
bool talkieBusy(AppServices& services) {
    if (services.contains<MessagesController>() && services.read<MessagesController>()->isReviewingVoiceMessage()) {
        return true;
    }
    return services.contains<AudioRecordingService>() && !services.read<AudioRecordingService>()->captureAvailable();
}

namespace {

// The entry's steps, the same for both kinds: close a room of the kind still
// open elsewhere, refuse while busy, push the page and wait until it closed.
template <typename Room>
QCoro::Task<void> showTalkieRoom(
    AppServices& services, QString heading,
    std::function<std::shared_ptr<TalkieController>(TalkieRoomEntries& entries, const AppLocalizations& texts,
                                                    std::function<bool()> wanted)>
        make) {
    // Declared outside the try so that the last handler can still show a message. It stays null
    // when the failure comes before the UI was read, and the handler tests for that.
    std::shared_ptr<AppUi> ui;
    try {
        // A room of this kind still open elsewhere closes first.
        if (services.contains<Room>()) co_await services.remove<Room>();
        // Tested only after the removal above, because that await may suspend and the graph can
        // change meanwhile. A missing service or root ends the entry silently, since there is
        // nowhere to show a message.
        if (!services.contains<AppUi>() || !services.contains<TalkieRoomEntries>()) co_return;
        ui = services.read<AppUi>();
        if (!ui->root()) co_return;
        const AppLocalizations texts = graphTexts(services);
        if (talkieBusy(services)) {
            ui->message(std::string(), texts.talkieBusy().toStdString());
            co_return;
        }
        Navigator& navigator = screensRootOf(*ui).navigator();
        // Becomes null when the navigator is destroyed, so the route test below can answer false
        // instead of touching a dead object.
        const QPointer<Navigator> guarded(&navigator);
        // The route test must be part of the inputs before the push yields an id, so both share
        // this slot. It is empty until the push succeeds, and the room does not count as current
        // during that time.
        const auto route = std::make_shared<std::optional<Navigator::RouteId>>();
        const auto entries = services.read<TalkieRoomEntries>();

        TalkiePageInputs inputs;
        inputs.heading = std::move(heading);
        // Holds its own shared reference to the entries and copies of the maker and texts, so
        // making the room does not depend on this function's locals.
        inputs.create = [entries, make, texts](AppServices&, std::function<bool()> wanted) {
            return make(*entries, texts, std::move(wanted));
        };
        inputs.registration = talkieRoomRegistration<Room>();
        inputs.lifecycle = &ui->lifecycle();
        inputs.routeCurrent = [guarded, route] { return guarded && *route && guarded->isCurrent(**route); };
        inputs.timers = &screenTimers();
        // Desktops have no haptic engine; the kit's feedback only counts.
        inputs.tapFeedback = [] { HapticFeedback::shared().selectionClick(); };
        auto controller = std::make_unique<TalkiePageController>(services, std::move(inputs), texts);
        const auto pushed = navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kTalkiePageUrl)),
                                           {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get())}});
        // A refused push leaves the controller unattached, and the unique_ptr destroys it on
        // return.
        if (!pushed) co_return;
        *route = pushed->id;
        // The signal reports every route, hence the id test. The controller is also the
        // connection's context object, so Qt drops the connection when it is destroyed and the raw
        // pointer is not used afterwards.
        QObject::connect(&navigator, &Navigator::coveredChanged, controller.get(),
                         [raw = controller.get(), id = pushed->id](quint64 changed, bool) {
                             if (changed == id) raw->contextChanged();
                         });
        controller->attach();
        try {
            auto closing = navigator.routeClosed(*pushed);
            co_await closing;
        } catch (const OperationCancelled&) {
            // The navigator went: the registry's reset closes the room.
            controller.release()->deleteLater();
            throw;
        }
        // The room is closed here, while the controller is still owned by this frame. Only then
        // does the view that is animating away take the controller over, because its bindings may
        // still read from it.
        co_await controller->dispose();
        Navigator::leaveToView(*pushed, controller);
    } catch (const OperationCancelled&) {
        // Cancellation is passed on before the general handler can see it; otherwise closing the
        // app would be logged and shown as a failure to open.
        throw;
    } catch (...) {
        qCCritical(lcTalkieEntry) << "the walkie-talkie did not open:"
                                  << describeException(std::current_exception()).c_str();
        // The root is tested again because it may have gone during any of the awaits above.
        if (ui && ui->root()) ui->message(std::string(), graphTexts(services).error_generic().toStdString());
    }
}

}  // namespace

// The strings are taken by value, so they live in the coroutine frame while the page is open, and
// the maker holds further copies of its own.
QCoro::Task<void> showPrivateTalkie(AppServices& services, std::string contactName, std::string contactId) {
    const QString heading = QString::fromStdString(contactName);
    co_await showTalkieRoom<PrivateTalkieController>(
        services, heading,
        [contactId, contactName](TalkieRoomEntries& entries, const AppLocalizations&, std::function<bool()> wanted) {
            return std::shared_ptr<TalkieController>(
                std::make_shared<PrivateTalkieController>(entries.privateRoom(contactId, contactName, wanted)));
        });
}

// Differs from the private entry in the controller type and in passing the localized voice message
// label, which becomes the text of the posted clips.
QCoro::Task<void> showGroupTalkie(AppServices& services, std::string groupId, std::string groupName) {
    const QString heading = QString::fromStdString(groupName);
    co_await showTalkieRoom<GroupTalkieController>(
        services, heading,
        [groupId](TalkieRoomEntries& entries, const AppLocalizations& texts, std::function<bool()> wanted) {
            return std::shared_ptr<TalkieController>(std::make_shared<GroupTalkieController>(
                entries.groupRoom(groupId, texts.voiceMessageLabel().toStdString(), wanted)));
        });
}

// The callable keeps a pointer to the graph, so the graph must outlive the screen. It passes
// copies of its strings into the coroutine, which therefore does not depend on the callable
// staying alive.
void openPrivateTalkie(AppServices& services, std::string contactName, std::string contactId) {
    if (!services.contains<AppUi>()) return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) return;
    screensRootOf(*ui).navigator().startScreen(
        [graph = &services, contactName = std::move(contactName), contactId = std::move(contactId)] {
            return showPrivateTalkie(*graph, contactName, contactId);
        },
        "private walkie-talkie");
}

}  // namespace ulvox

namespace ulvox {

// Returns at once; the room's steps run as a screen task of the navigator. Without a UI or a root
// there is no navigator to run it, and the call does nothing.
void openGroupTalkie(AppServices& services, std::string groupId, std::string groupName) {
    if (!services.contains<AppUi>()) return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) return;
    screensRootOf(*ui).navigator().startScreen(
        [graph = &services, groupId = std::move(groupId), groupName = std::move(groupName)] {
            return showGroupTalkie(*graph, groupId, groupName);
        },
        "group walkie-talkie");
}

}  // namespace ulvox
