/*
 * Gets a picture for the transfer page either from a file dialog or from one camera still, and
 * hands back its local path or nothing. The gallery path parks a pending result in m_answer and
 * suspends; the dialog's signals, or the picker's destruction, complete it through answer(), which
 * lets the task finish. The camera path does its waiting on Qt Multimedia signals with a time
 * limit. Either wait can outlast the picker.
 */
#include "ulvoxen_app/screens/transfer/quick_transfer_picker.h"

#include <chrono>

#include <QCamera>
#include <QCoroSignal>
#include <QCoroTask>
#include <QDebug>
#include <QDir>
#include <QImageCapture>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWindow>

#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

const QUrl kDialogSource(QStringLiteral("qrc:/qt-project.org/imports/Ulvoxen/Transfer/TransferFileDialog.qml"));
// A camera that does not get ready, or a still that is not saved, within
// this time gives no picture.
constexpr std::chrono::seconds kCameraLimit{10};

}  // namespace

QuickTransferPicker::QuickTransferPicker(QObject* owner) : m_owner(owner) {}

// Closing may already report a rejection; the explicit answer then finds nothing pending and does
// nothing. Otherwise it ends a waiting pickFile() with no picture.
QuickTransferPicker::~QuickTransferPicker() {
    if (m_dialog) QMetaObject::invokeMethod(m_dialog, "close");
    answer(std::nullopt);
}

bool QuickTransferPicker::cameraAvailable() const { return !QMediaDevices::videoInputs().isEmpty(); }

QCoro::Task<std::optional<QString>> QuickTransferPicker::pick(ProfileTransferPictureSource source) {
    if (source == ProfileTransferPictureSource::camera) {
        auto taking = takePicture();
        co_return co_await std::move(taking);
    }
    auto picking = pickFile();
    co_return co_await std::move(picking);
}

QCoro::Task<std::optional<QString>> QuickTransferPicker::pickFile() {
    if (m_answer) throw StateError("Picture picker already open");
    QQmlEngine* engine = m_owner ? qmlEngine(m_owner) : nullptr;
    if (engine == nullptr) throw StateError("Picture picker unavailable");
    QQmlComponent component(engine, kDialogSource);
    // Held weakly because its parent, the window or this picker, can delete it during the wait.
    QPointer<QObject> dialog = component.create();
    if (dialog.isNull()) {
        qWarning() << "The picture picker could not be created:" << component.errorString();
        throw StateError("Picture picker unavailable");
    }
    // Without this the QML engine's garbage collector could delete the dialog while it is open.
    QQmlEngine::setObjectOwnership(dialog, QQmlEngine::CppOwnership);
    dialog->setParent(m_window ? static_cast<QObject*>(m_window.data()) : this);
    m_dialog = dialog;
    auto folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (folder.isEmpty() || !QDir(folder).exists()) folder = QDir::homePath();
    if (m_window) dialog->setProperty("parentWindow", QVariant::fromValue(static_cast<QWindow*>(m_window.data())));
    dialog->setProperty("currentFolder", QUrl::fromLocalFile(folder));
    dialog->setProperty("nameFilters", QStringList{QStringLiteral("Images (*.png *.jpg *.jpeg *.gif *.webp *.bmp)"),
                                                   QStringLiteral("All files (*)")});
    connect(dialog, SIGNAL(accepted()), this, SLOT(dialogAccepted()));
    connect(dialog, SIGNAL(rejected()), this, SLOT(dialogRejected()));
    SharedResult<std::optional<QUrl>> answered;
    // Stored before the dialog opens so that an immediate signal finds it. The local copy is what
    // the task awaits, since the member may be gone by then.
    m_answer = answered;
    QMetaObject::invokeMethod(dialog, "open");
    // Nothing of this object is touched after the wait: it may be gone.
    const std::optional<QUrl> chosen = co_await answered;
    if (dialog) dialog->deleteLater();
    std::optional<QString> path;
    // A URL that is not a local file ends like a cancelled dialog, with no path.
    if (chosen && chosen->isLocalFile()) path = chosen->toLocalFile();
    co_return path;
}

QCoro::Task<std::optional<QString>> QuickTransferPicker::takePicture() {
    std::optional<QString> path;
    const QCameraDevice device = QMediaDevices::defaultVideoInput();
    if (device.isNull() || m_capturing) co_return path;
    if (!m_pictures) m_pictures = std::make_unique<QTemporaryDir>();
    if (!m_pictures->isValid()) throw StateError("Picture folder unavailable");
    const QString target = m_pictures->filePath(QStringLiteral("transfer-code.jpg"));
    // Each still reuses this name, so a path returned by an earlier pick loses its picture here.
    QFile::remove(target);
    m_capturing = true;
    QPointer<QuickTransferPicker> self(this);
    auto camera = std::make_unique<QCamera>(device);
    auto capture = std::make_unique<QImageCapture>();
    // Declared after the camera and capture, so it is destroyed before them.
    QMediaCaptureSession session;
    session.setCamera(camera.get());
    session.setImageCapture(capture.get());
    camera->start();
    if (!capture->isReadyForCapture()) {
        auto ready = qCoro(capture.get(), &QImageCapture::readyForCaptureChanged, kCameraLimit);
        co_await std::move(ready);
    }
    // Asked again because the wait also ends on timeout. With 10 seconds here and 10 for saving, a
    // pick can take about 20 seconds before giving nothing.
    if (capture->isReadyForCapture()) {
        capture->captureToFile(target);
        auto saved = qCoro(capture.get(), &QImageCapture::imageSaved, kCameraLimit);
        const auto result = co_await std::move(saved);
        if (result) path = std::get<1>(*result);
    }
    camera->stop();
    if (self) self->m_capturing = false;
    co_return path;
}

void QuickTransferPicker::dialogAccepted() {
    if (m_dialog.isNull()) return;
    const auto chosen = m_dialog->property("selectedFile").toUrl();
    answer(chosen.isEmpty() ? std::nullopt : std::optional<QUrl>(chosen));
}

void QuickTransferPicker::dialogRejected() { answer(std::nullopt); }

// Completes the pending pick at most once; later calls return early. The members are cleared
// before completing, so a task resumed at once could already open another dialog. Disconnecting
// keeps a late signal of the old dialog from answering that next pick.
void QuickTransferPicker::answer(std::optional<QUrl> chosen) {
    if (!m_answer) return;
    auto answered = std::move(*m_answer);
    m_answer.reset();
    if (m_dialog) m_dialog->disconnect(this);
    m_dialog = nullptr;
    answered.complete(std::move(chosen));
}

}  // namespace ulvox
