// showAlertDialogBox: a simple alert over the screens (the conversation's
// block and clear-history confirmations): the title, the body text and the
// actions in their order, as a dialog route that a tap outside never
// closes. Each action closes it; the task ends when it closed and gives the
// key of the action that closed it, or none (closed otherwise, or no
// screens to show it on). It ends with OperationCancelled, at once, when
// the navigator goes from under the dialog: nobody chose anything.
#pragma once

#include <optional>
#include <vector>

#include <QCoroTask>
#include <QString>

namespace ulvox {

class AppUi;

struct AlertAction {
    QString key;
    QString label;
    // A KitButton variant: "text", "filled", "error", ...
    QString variant = QStringLiteral("text");
};

inline constexpr const char* kAlertDialogUrl = "qrc:/qt-project.org/imports/Ulvoxen/Kit/AlertDialog.qml";

QCoro::Task<std::optional<QString>> showAlertDialogBox(AppUi& ui, QString title, QString text,
                                                       std::vector<AlertAction> actions);

}  // namespace ulvox
