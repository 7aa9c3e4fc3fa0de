/*
 * Shows a file dialog over the window of the asking view and hands the chosen path to a waiting
 * coroutine. pick() stores a pending result, opens the dialog and waits; acceptance, rejection and
 * the picker's destruction all end in answer(), which completes that result once. pick() then
 * resumes and deletes the dialog and its popups.
 */
#include "ulvoxen_app/screens/sharing/quick_picture_picker.h"

#include <vector>

#include <QCoroTask>
#include <QDebug>
#include <QDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QStringList>

#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

const QUrl& dialogSource() {
    static const QUrl source(QStringLiteral("qrc:/qt-project.org/imports/Ulvoxen/Sharing/PictureFileDialog.qml"));
    return source;
}

}  // namespace

QuickPicturePicker::QuickPicturePicker(QObject* parent) : QObject(parent) {}

QuickPicturePicker::~QuickPicturePicker() {
    if (m_dialog) QMetaObject::invokeMethod(m_dialog, "close");
    // Releases a pick() that is still waiting. If closing the dialog has already answered, this
    // finds no pending result and does nothing.
    answer(std::nullopt);
}

QCoro::Task<std::optional<QString>> QuickPicturePicker::pick(QPointer<QObject> view) {
    std::optional<QString> none;
    if (m_answer) throw StateError("File picker already open");
    auto* item = qobject_cast<QQuickItem*>(view.data());
    QQmlEngine* engine = view ? qmlEngine(view) : nullptr;
    QPointer<QQuickWindow> window = item ? item->window() : nullptr;
    if (!engine || !window) co_return none;
    QQmlComponent component(engine, dialogSource());
    QPointer<QObject> dialog = component.create();
    if (dialog.isNull()) {
        qWarning() << "The picture picker could not be created:" << component.errorString();
        throw StateError("File picker unavailable");
    }
    // Keeps the QML garbage collector from deleting the dialog. The window as parent deletes it if
    // the window goes first, so it is held in a QPointer.
    QQmlEngine::setObjectOwnership(dialog, QQmlEngine::CppOwnership);
    dialog->setParent(window);
    m_dialog = dialog;
    QString folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (folder.isEmpty() || !QDir(folder).exists()) folder = QDir::homePath();
    dialog->setProperty("parentWindow", QVariant::fromValue(static_cast<QWindow*>(window.data())));
    dialog->setProperty("currentFolder", QUrl::fromLocalFile(folder));
    dialog->setProperty("nameFilters", QStringList{QStringLiteral("Images (*.png *.jpg *.jpeg *.gif *.webp *.bmp)"),
                                                   QStringLiteral("All files (*)")});
    connect(dialog, SIGNAL(accepted()), this, SLOT(dialogAccepted()));
    connect(dialog, SIGNAL(rejected()), this, SLOT(dialogRejected()));

    SharedResult<std::optional<QUrl>> answered;
    // Set before the dialog opens, so that an answer given during the open call finds it. It also
    // marks the picker as busy.
    m_answer = answered;
    // Without a native dialog, Qt Quick Dialogs hands its own popup to the
    // window, where it would stay after the dialog: it goes with the dialog.
    const QObjectList before = window->children();
    QMetaObject::invokeMethod(dialog, "open");
    std::vector<QPointer<QObject>> popups;
    for (QObject* child : window->children()) {
        if (!before.contains(child) && child->inherits("QQuickPopup")) popups.emplace_back(child);
    }
    // Nothing of this object is touched after the wait: it may be gone.
    const std::optional<QUrl> chosen = co_await answered;
    if (dialog) dialog->deleteLater();
    for (const QPointer<QObject>& popup : popups) {
        if (popup) popup->deleteLater();
    }
    if (!chosen || !chosen->isLocalFile()) co_return none;
    co_return chosen->toLocalFile();
}

void QuickPicturePicker::dialogAccepted() {
    if (m_dialog.isNull()) return;
    const QUrl chosen = m_dialog->property("selectedFile").toUrl();
    answer(chosen.isEmpty() ? std::nullopt : std::optional<QUrl>(chosen));
}

void QuickPicturePicker::dialogRejected() { answer(std::nullopt); }

void QuickPicturePicker::answer(std::optional<QUrl> chosen) {
    if (!m_answer) return;
    // The request is cleared before it is completed, as completing may resume the waiter, which
    // may start another pick() or delete this picker. Disconnecting keeps a late signal of the old
    // dialog from answering a newer request.
    auto answered = std::move(*m_answer);
    m_answer.reset();
    if (m_dialog) m_dialog->disconnect(this);
    m_dialog = nullptr;
    answered.complete(std::move(chosen));
}

}  // namespace ulvox
