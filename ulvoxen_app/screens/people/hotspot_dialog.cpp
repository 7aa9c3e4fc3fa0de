/*
 * Builds the texts and buttons of a dialog from its options, pushes it as a route and waits until
 * that route closes. While it is open, two watchers can remove the route: one on the application's
 * lifecycle, one on the caller's optional end of the need. They share the dialog's state with the
 * waiting coroutine but hold it weakly, so the coroutine alone decides how long it lives. Whatever
 * closed the dialog, the answer is read in one place, after the watchers have been shut down.
 */
#include "ulvoxen_app/screens/people/hotspot_dialog.h"

#include <memory>

#include <QCoroTask>
#include <QPointer>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

#include "ulvox_async/cancellation.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_ui.h"

namespace ulvox {

HotspotDialogContent hotspotDialogContent(const HotspotDialogOptions& options, const AppLocalizations& texts) {
    HotspotDialogContent content;
    const auto button = [](const char* key, QString label, const char* variant, bool answer) {
        return HotspotDialogButton{QString::fromLatin1(key), std::move(label), QString::fromLatin1(variant), answer};
    };
    // The first match wins: a message together with permissionHelp gives the sharing-network
    // variant. Presence counts, not content, so even an empty message selects it.
    if (options.message) {
        content.variant = HotspotDialogVariant::sharingNetwork;
        content.title = texts.appShareCreateWifi();
        content.text = *options.message;
        content.buttons = {button("accept", texts.hotspotChangeAccept(), "filled", true),
                           button("cancel", texts.cancel(), "text", false)};
    } else if (options.publicNetworkHelp) {
        content.variant = HotspotDialogVariant::networkProfileHelp;
        content.title = texts.error();
        content.text = texts.hotspotPublicNetworkMessage();
        // The only button answers false, so this variant can never yield true.
        content.buttons = {button("close", texts.close(), "filled", false)};
    } else if (options.permissionHelp) {
        content.variant = HotspotDialogVariant::permissionHelp;
        content.title = texts.hotspotPermissionTitle();
        content.text = texts.hotspotPermissionMessage();
        // Here true means that the user chose the settings; opening them is left to the caller.
        content.buttons = {button("cancel", texts.cancel(), "text", false),
                           button("settings", texts.settings(), "filled", true)};
    } else {
        content.variant = HotspotDialogVariant::fileTransfer;
        content.title = texts.hotspotChangeTitle();
        content.text = texts.hotspotChangeMessage(QString::fromStdString(isolatedNickname(options.name.toStdString())),
                                                  options.size);
        content.buttons = {button("cancel", texts.cancel(), "text", false),
                           button("accept", texts.hotspotChangeAccept(), "filled", true)};
    }
    return content;
}

namespace {

struct OpenDialog {
    // Becomes null by itself when the navigator is destroyed, which cancelDialog() checks before
    // using it.
    QPointer<Navigator> navigator;
    std::optional<Navigator::RouteId> route;
    bool open = false;
    // Cancelled when the dialog's wait ends: the watch of the need's end
    // then ends too, rather than waiting for an end that may never come.
    CancellationSource ended;
};

void cancelDialog(const std::shared_ptr<OpenDialog>& dialog) {
    if (!dialog->open || !dialog->route || !dialog->navigator) return;
    // The route may already have left the navigator while the waiting coroutine has not yet
    // resumed to clear `open`.
    if (dialog->navigator->contains(*dialog->route)) dialog->navigator->removeRoute(*dialog->route, false);
}

// The parameters are taken by value because this coroutine runs detached and outlives the call
// that started it; references could dangle after its first wait.
QCoro::Task<void> cancelWhenDone(std::weak_ptr<OpenDialog> weak, SharedResult<void> cancelled,
                                 CancellationToken ended) {
    try {
        auto waiting = cancelled.wait(std::move(ended));
        co_await waiting;
    } catch (const OperationCancelled&) {
        // The dialog ended before the need did, so nothing is left to close.
        co_return;
    } catch (...) {
        // An error of the need's end closes the dialog like its value does.
    }
    if (const auto dialog = weak.lock()) cancelDialog(dialog);
}

}  // namespace

QCoro::Task<bool> showHotspotNetworkDialog(AppUi& ui, AppLocalizations texts, std::function<bool()> current,
                                           HotspotDialogOptions options, AppLifecycleBinding& lifecycle) {
    if (!ui.root()) co_return false;
    // An empty `current` counts as a need that does not stand, so nothing is shown.
    if (!current || !current()) co_return false;
    auto dialog = std::make_shared<OpenDialog>();
    dialog->navigator = &screensRootOf(ui).navigator();
    dialog->open = true;
    const HotspotDialogContent content = hotspotDialogContent(options, texts);
    QVariantList buttons;
    for (const HotspotDialogButton& button : content.buttons) {
        buttons.push_back(QVariantMap{{QStringLiteral("key"), button.key},
                                      {QStringLiteral("label"), button.label},
                                      {QStringLiteral("variant"), button.variant},
                                      {QStringLiteral("answer"), button.answer}});
    }
    const auto pushed = dialog->navigator->push(
        RouteKind::dialog, QUrl(QString::fromLatin1(kHotspotDialogUrl)),
        {{QStringLiteral("title"), content.title},
         {QStringLiteral("text"), content.text},
         {QStringLiteral("buttons"), buttons},
         {QStringLiteral("stacked"), content.variant == HotspotDialogVariant::sharingNetwork}});
    if (!pushed) {
        // The push was refused: no route exists, onOpened is not called and the caller gets false.
        dialog->open = false;
        co_return false;
    }
    // Stored before onOpened and the watchers, since cancelDialog() does nothing without a route.
    dialog->route = pushed->id;
    if (options.onOpened) options.onOpened(pushed->id);
    // Leaving the application closes the dialog with false.
    const QMetaObject::Connection leaving =
        QObject::connect(&lifecycle, &AppLifecycleBinding::stateChanged, dialog->navigator.data(),
                         [weak = std::weak_ptr<OpenDialog>(dialog)](AppLifecycleState state) {
                             // Only paused and detached close the dialog; any other state, such as
                             // a brief loss of focus, leaves it open.
                             if (state != AppLifecycleState::paused && state != AppLifecycleState::detached) return;
                             if (const auto held = weak.lock()) cancelDialog(held);
                         });
    // Nobody awaits this task; it ends with the need or through the token of `ended`.
    if (options.cancelled) cancelWhenDone(dialog, *options.cancelled, dialog->ended.token());
    // Ends at once when the navigator goes from under the dialog: nobody is
    // left to accept, so the answer is false.
    QVariant answer;
    bool cancelled = false;
    try {
        auto closing = dialog->navigator->routeClosed(*pushed);
        answer = co_await closing;
    } catch (const OperationCancelled&) {
        cancelled = true;
    }
    QObject::disconnect(leaving);
    // Cleared before the cancel below, so anything that still runs finds the dialog closed and
    // cancelDialog() returns at once.
    dialog->open = false;
    dialog->ended.cancel();
    if (cancelled) co_return false;
    // A route closed without a button may carry no value, and the type check turns that, or any
    // value other than a bool, into false. `current` is asked again because the need may have
    // lapsed during the wait: accepting then still gives false.
    co_return answer.typeId() == QMetaType::Bool && answer.toBool() && current();
}

}  // namespace ulvox
