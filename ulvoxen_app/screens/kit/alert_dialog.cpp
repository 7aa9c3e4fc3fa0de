/*
 * Hands the title, text and actions to QML as a property map, pushes them as a dialog route and
 * suspends until the navigator reports that route closed. What the route closed with then becomes
 * the returned key or none.
 */
#include "ulvoxen_app/screens/kit/alert_dialog.h"

#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/kernel/app_ui.h"

namespace ulvox {

QCoro::Task<std::optional<QString>> showAlertDialogBox(AppUi& ui, QString title, QString text,
                                                       std::vector<AlertAction> actions) {
    QVariantList shown;
    for (const AlertAction& action : actions) {
        shown.push_back(QVariantMap{{QStringLiteral("key"), action.key},
                                    {QStringLiteral("label"), action.label},
                                    {QStringLiteral("variant"), action.variant}});
    }
    QVariantMap properties;
    properties.insert(QStringLiteral("title"), title);
    properties.insert(QStringLiteral("text"), text);
    properties.insert(QStringLiteral("actions"), shown);
    if (!ui.root()) co_return std::nullopt;
    Navigator& navigator = screensRootOf(ui).navigator();
    const auto pushed = navigator.push(RouteKind::dialog, QUrl(QString::fromLatin1(kAlertDialogUrl)), properties);
    if (!pushed) co_return std::nullopt;
    auto closing = navigator.routeClosed(*pushed);
    const QVariant result = co_await closing;
    // Only a string counts as a chosen key. A dialog closed without one must not reach toString(),
    // which turns an invalid variant into an empty string that a caller could take for a key.
    if (result.typeId() != QMetaType::QString) co_return std::nullopt;
    co_return result.toString();
}

}  // namespace ulvox
