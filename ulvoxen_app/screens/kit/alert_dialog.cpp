#include "ulvoxen_app/screens/kit/alert_dialog.h"

#include <QUrl>
#include <QVariantList>
#include <QVariantMap>

#include "ulvox_async/shared_result.h"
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
    const auto route = ui.openDialog(QUrl(QString::fromLatin1(kAlertDialogUrl)), properties);
    if (!route) co_return std::nullopt;
    const SharedResult<QVariant> closed = *route;
    const QVariant result = co_await closed;
    if (result.typeId() != QMetaType::QString) co_return std::nullopt;
    co_return result.toString();
}

}  // namespace ulvox
