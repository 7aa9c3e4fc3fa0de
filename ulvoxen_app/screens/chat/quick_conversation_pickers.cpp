#include "ulvoxen_app/screens/chat/quick_conversation_pickers.h"

#include <filesystem>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QWindow>

#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

const QUrl& openDialogSource() {
    static const QUrl source(QStringLiteral("qrc:/qt-project.org/imports/Ulvoxen/Chat/OpenFileDialog.qml"));
    return source;
}

}  // namespace

QuickConversationPickers::QuickConversationPickers(std::function<bool(const std::string&)> secureTransport,
                                                   QObject* parent)
    : QObject(parent), m_secureTransport(std::move(secureTransport)) {}

QuickConversationPickers::~QuickConversationPickers() {
    if (m_dialog) QMetaObject::invokeMethod(m_dialog, "close");
    answer(std::nullopt);
}

void QuickConversationPickers::setWindow(QQmlEngine* engine, QQuickWindow* window) {
    m_engine = engine;
    m_window = window;
}

bool QuickConversationPickers::usesSecureTransport(const std::string& deviceId) const {
    return m_secureTransport && m_secureTransport(deviceId);
}

QCoro::Task<std::optional<PickedConversationFile>> QuickConversationPickers::pickImage(ConversationImageSource source) {
    std::optional<PickedConversationFile> picked;
    if (source == ConversationImageSource::camera) co_return picked;
    auto picking = pick({QStringLiteral("Images (*.jpg *.jpeg *.png *.gif *.webp *.heic)"), QStringLiteral("All files (*)")},
                        QStandardPaths::PicturesLocation);
    const std::optional<std::string> path = co_await picking;
    if (path) picked = PickedConversationFile{*path, std::filesystem::path(*path).filename().string()};
    co_return picked;
}

QCoro::Task<std::vector<PickedConversationFile>> QuickConversationPickers::pickFiles() {
    std::vector<PickedConversationFile> picked;
    auto picking = pick({QStringLiteral("All files (*)")}, QStandardPaths::DocumentsLocation);
    const std::optional<std::string> path = co_await picking;
    if (path) picked.push_back({*path, std::filesystem::path(*path).filename().string()});
    co_return picked;
}

QCoro::Task<std::optional<std::string>> QuickConversationPickers::pick(QStringList nameFilters,
                                                                       QStandardPaths::StandardLocation start) {
    if (m_answer) throw StateError("File picker already open");
    if (m_engine.isNull() || m_window.isNull()) throw StateError("File picker unavailable");
    QQmlComponent component(m_engine, openDialogSource());
    QPointer<QObject> dialog = component.create();
    if (dialog.isNull()) {
        qWarning() << "The file picker could not be created:" << component.errorString();
        throw StateError("File picker unavailable");
    }
    QQmlEngine::setObjectOwnership(dialog, QQmlEngine::CppOwnership);
    dialog->setParent(m_window);
    m_dialog = dialog;
    // A picture is looked for among the pictures, a file among the
    // documents; a device without that folder starts in the home folder.
    auto folder = QStandardPaths::writableLocation(start);
    if (folder.isEmpty() || !QDir(folder).exists()) folder = QDir::homePath();
    dialog->setProperty("parentWindow", QVariant::fromValue(static_cast<QWindow*>(m_window.data())));
    dialog->setProperty("currentFolder", QUrl::fromLocalFile(folder));
    dialog->setProperty("nameFilters", nameFilters);
    connect(dialog, SIGNAL(accepted()), this, SLOT(dialogAccepted()));
    connect(dialog, SIGNAL(rejected()), this, SLOT(dialogRejected()));

    SharedResult<std::optional<QUrl>> answered;
    m_answer = answered;
    // Without a native dialog, Qt Quick Dialogs shows its own popup and, on
    // opening, hands it to the window, where it stays after the dialog has
    // gone: every pick would leave a whole dialog's tree on the window, and
    // its images' textures would outlive the window's scene graph. The
    // popups that the opening adds to the window go with the dialog.
    const QObjectList before = m_window->children();
    QMetaObject::invokeMethod(dialog, "open");
    std::vector<QPointer<QObject>> popups;
    for (QObject* child : m_window->children()) {
        if (!before.contains(child) && child->inherits("QQuickPopup")) popups.emplace_back(child);
    }
    // Nothing of this object is touched after the wait: it may be gone.
    const std::optional<QUrl> chosen = co_await answered;
    // The dialog first: it lets go of its popup as it goes.
    if (dialog) dialog->deleteLater();
    for (const QPointer<QObject>& popup : popups) {
        if (popup) popup->deleteLater();
    }
    std::optional<std::string> path;
    // A remote location is not a file this device can send.
    if (chosen && chosen->isLocalFile()) path = chosen->toLocalFile().toStdString();
    co_return path;
}

void QuickConversationPickers::dialogAccepted() {
    if (m_dialog.isNull()) return;
    const auto chosen = m_dialog->property("selectedFile").toUrl();
    answer(chosen.isEmpty() ? std::nullopt : std::optional<QUrl>(chosen));
}

void QuickConversationPickers::dialogRejected() { answer(std::nullopt); }

void QuickConversationPickers::answer(std::optional<QUrl> chosen) {
    if (!m_answer) return;
    auto answered = std::move(*m_answer);
    m_answer.reset();
    if (m_dialog) m_dialog->disconnect(this);
    m_dialog = nullptr;
    answered.complete(std::move(chosen));
}

}  // namespace ulvox
