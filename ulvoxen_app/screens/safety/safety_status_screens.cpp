/*
 * Leads the user through reporting that they are safe, one dialog at a time. The show functions
 * fetch the services and pass them to the run functions, and runSafetyStatus() turns failures of
 * flow() into a message. In flow() an open notice comes first, then an unfinished send, then the
 * group choice, and only then a new send. Each dialog or service call suspends the coroutine, so
 * the screen is checked again before another dialog or message appears.
 */
#include "ulvoxen_app/screens/safety/safety_status_screens.h"

#include <algorithm>
#include <exception>
#include <memory>

#include <QCoroTask>
#include <QVariant>

#include "ulvox_async/async_errors.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/safety/status/safety_status_service.h"
#include "ulvoxen_app/screens/kit/alert_dialog.h"
#include "ulvoxen_app/screens/safety/safety_groups_controller.h"
#include "ulvoxen_app/screens/safety/sos_dialog_flow.h"

namespace ulvox {

namespace {

// These Unicode isolates enclose a group name so that its writing direction cannot reorder the
// sentence around it.
const QString kFirstStrongIsolate = QStringLiteral("\u2068");
const QString kPopDirectionalIsolate = QStringLiteral("\u2069");

// Without a callback the screen counts as shown.
bool stillShown(const std::function<bool()>& shown) { return !shown || shown(); }

void tell(AppUi& ui, const QString& text) { ui.message(std::string(), text.toStdString()); }

QCoro::Task<void> waitReady(safety::SafetyStatusService& service) {
    auto waiting = service.ready();
    co_await waiting;
}

// The steps between the first wait and the result message; false when the
// flow stopped without a message to show.
QCoro::Task<void> flow(AppUi& ui, const AppLocalizations& texts, safety::SafetyStatusService& service,
                       const SafetyStatusOptions& options) {
    // The notice, the pending send and the selection are read only after the service has reported
    // ready.
    auto readying = waitReady(service);
    co_await readying;
    if (!stillShown(options.shown)) co_return;
    // An open notice takes up the whole run: whatever the answer, nothing is sent, and the user
    // has to start again.
    if (service.notice()) {
        auto noticing = runSafetyNotice(ui, texts, service, options.shown);
        co_await noticing;
        co_return;
    }
    if (service.hasPending()) {
        std::vector<AlertAction> actions{{QStringLiteral("close"), texts.close()},
                                         {QStringLiteral("abandon"), texts.safetyCancelPending()},
                                         {QStringLiteral("retry"), texts.retryAction(), QStringLiteral("filled")}};
        auto asking = showAlertDialogBox(ui, texts.safetyTitle(),
                                         texts.safetyPending() + QStringLiteral("\n\n") + texts.safetyCancelPendingHint(),
                                         std::move(actions));
        const std::optional<QString> choice = co_await asking;
        if (!stillShown(options.shown)) co_return;
        // A dialog closed without a button yields an empty optional, which equals neither name, so
        // the pending send stays untouched.
        if (choice == QStringLiteral("retry")) {
            auto resuming = service.resume();
            const int count = co_await resuming;
            if (!stillShown(options.shown)) co_return;
            // Notice and pending state are read after the resume, so the message tells what it
            // left behind.
            tell(ui, safetyResultText(service.notice().has_value(), service.hasPending(), count, texts));
            co_return;
        }
        if (choice != QStringLiteral("abandon")) co_return;
        auto clearing = service.clearPending();
        co_await clearing;
        // Abandoning an old send does not start a new one; only the configuring run goes on to the
        // group choice.
        if (!options.configureOnly || !stillShown(options.shown)) co_return;
    }
    const std::vector<safety::SafetyGroupView> available = service.availableGroups();
    if (available.empty()) {
        std::vector<AlertAction> actions{{QStringLiteral("cancel"), texts.cancel()},
                                         {QStringLiteral("groups"), texts.groupTitle(), QStringLiteral("filled")}};
        auto asking = showAlertDialogBox(ui, texts.safetyTitle(), texts.safetyNoGroups(), std::move(actions));
        const std::optional<QString> choice = co_await asking;
        if (choice == QStringLiteral("groups") && stillShown(options.shown) && options.openGroups) options.openGroups();
        co_return;
    }
    const std::vector<std::string> selection = service.selection();
    // One remembered group that is still available is enough to skip the dialog: a, b remembered
    // with b, c available sends at once, while a alone leads to the question.
    const bool remembered = std::any_of(available.begin(), available.end(), [&](const safety::SafetyGroupView& group) {
        return std::find(selection.begin(), selection.end(), group.id) != selection.end();
    });
    if (options.configureOnly || !remembered) {
        // The dialog takes ownership of the controller, so the callback copies the choice into a
        // vector that this coroutine shares with it.
        auto chosen = std::make_shared<std::vector<std::string>>();
        auto showing = showControlledDialog(
            ui, QUrl(QString::fromLatin1(kSafetyGroupsDialogUrl)),
            std::make_unique<SafetyGroupsController>(available, selection, options.configureOnly, texts),
            [chosen](QObject& controller) { *chosen = static_cast<SafetyGroupsController&>(controller).chosen(); });
        const std::optional<QVariant> answer = co_await showing;
        // Anything but a submit on a screen still shown ends here, before the choice is saved or
        // sent.
        if (!answer || answer->toString() != QStringLiteral("submit") || !stillShown(options.shown)) co_return;
        // Must finish before the send, which is given only the text and no groups.
        auto selecting = service.select(*chosen);
        co_await selecting;
        if (options.configureOnly) co_return;
    }
    // The send follows the saved choice at once, shown or not.
    auto sending = service.send(texts.safetyMessage().toStdString());
    const int count = co_await sending;
    if (!stillShown(options.shown)) co_return;
    tell(ui, safetyResultText(service.notice().has_value(), service.hasPending(), count, texts));
}

}  // namespace

// Builds one line per fact. Unexpired with two groups, one unnamed and one named, it gives the
// general sentence and one line for the named group; expired without groups, it gives the expiry
// sentence alone.
QString safetyNoticeText(const safety::SafetyNotice& notice, const AppLocalizations& texts) {
    QStringList parts;
    if (notice.expired) parts << texts.safetyExpired();
    const bool named = std::any_of(notice.groups.begin(), notice.groups.end(),
                                   [](const std::string& name) { return !name.empty(); });
    if (!notice.groups.empty()) {
        parts << texts.safetyIssue();
        if (named) {
            for (const std::string& name : notice.groups) {
                if (name.empty()) continue;
                const QString cleaned = QString::fromStdString(sanitizeNickname(name, 80));
                // The isolates are added after the cleaning, so they enclose the name exactly as
                // it is displayed.
                parts << texts.safetyGroupUnavailable(kFirstStrongIsolate + cleaned + kPopDirectionalIsolate);
            }
        }
    }
    return parts.join(QLatin1Char('\n'));
}

// The order matters: a count of 2 with a notice open reports the problem and not the count, so a
// partial success is not shown as a complete one.
QString safetyResultText(bool hasNotice, bool hasPending, std::int64_t count, const AppLocalizations& texts) {
    if (hasNotice) return texts.safetyIssue();
    if (hasPending) return texts.safetyPending();
    return texts.safetyStored(count);
}

// Each name is isolated on its own, so mixed writing directions do not disturb the order of the
// list. No names give an empty line.
QString safetyMembersLine(const std::vector<std::string>& names) {
    QStringList isolated;
    for (const std::string& name : names) isolated << QString::fromStdString(isolatedNickname(name));
    return isolated.join(QStringLiteral(", "));
}

// True means that no notice was left to answer or that the user pressed the close button. Leaving
// the dialog another way returns false and keeps the notice.
QCoro::Task<bool> runSafetyNotice(AppUi& ui, AppLocalizations texts, safety::SafetyStatusService& service,
                                  std::function<bool()> shown) {
    // A local copy, so the notice dismissed below is the one the user read, even if the service
    // has raised another meanwhile.
    const std::optional<safety::SafetyNotice> notice = service.notice();
    if (!notice) co_return true;
    std::vector<AlertAction> actions{{QStringLiteral("close"), texts.close(), QStringLiteral("filled")}};
    auto asking = showAlertDialogBox(ui, texts.safetyTitle(), safetyNoticeText(*notice, texts), std::move(actions));
    const std::optional<QString> answer = co_await asking;
    const bool closed = answer == QStringLiteral("close");
    if (closed) {
        auto dismissing = service.dismissNotice(*notice);
        co_await dismissing;
    }
    (void)shown;
    co_return closed;
}

// Texts and options are taken by value because flow() holds references to them while suspended;
// this frame outlives it. The interface and the service must be kept alive by the caller.
QCoro::Task<void> runSafetyStatus(AppUi& ui, AppLocalizations texts, safety::SafetyStatusService& service,
                                  SafetyStatusOptions options) {
    try {
        auto running = flow(ui, texts, service, options);
        // The cancellation handler comes before the general one, so a vanished screen produces no
        // error message.
        co_await running;
    } catch (const OperationCancelled&) {
        // The screen went from under a dialog: nobody chose anything.
    } catch (const std::exception&) {
        if (stillShown(options.shown)) tell(ui, texts.error_generic());
    }
}

// Does nothing when the interface or the service is not registered.
QCoro::Task<void> showSafetyStatus(AppServices& services, SafetyStatusOptions options) {
    if (!services.contains<AppUi>() || !services.contains<safety::SafetyStatusService>()) co_return;
    const auto ui = services.read<AppUi>();
    const auto service = services.read<safety::SafetyStatusService>();
    auto running = runSafetyStatus(*ui, graphTexts(services), *service, std::move(options));
    co_await running;
}

// An unregistered service answers true, just as if there were no notice. Unlike the status flow,
// this one catches nothing, so failures reach the awaiting caller.
QCoro::Task<bool> showSafetyNotice(AppServices& services, std::function<bool()> shown) {
    if (!services.contains<AppUi>() || !services.contains<safety::SafetyStatusService>()) co_return true;
    const auto ui = services.read<AppUi>();
    const auto service = services.read<safety::SafetyStatusService>();
    auto running = runSafetyNotice(*ui, graphTexts(services), *service, std::move(shown));
    co_return co_await running;
}

}  // namespace ulvox
