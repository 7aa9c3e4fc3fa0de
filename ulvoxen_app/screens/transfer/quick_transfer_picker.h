// QuickTransferPicker: the transfer page's pictures on this desktop. The
// gallery is Qt Quick Dialogs' FileDialog over the page's window; the camera
// is the default video input that Qt Multimedia finds, and the page hides
// its button where there is none. A camera picture is one still, taken once
// the camera is ready, kept in a folder of the picker's own that goes with it.
#pragma once

#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QString>
#include <QUrl>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/screens/transfer/profile_transfer_port.h"

class QTemporaryDir;

namespace ulvox {

class QuickTransferPicker final : public QObject, public ProfileTransferPicker {
    Q_OBJECT
public:
    // The dialog is made in the engine of `owner` (a QML-created object).
    explicit QuickTransferPicker(QObject* owner);
    ~QuickTransferPicker() override;

    void setWindow(QQuickWindow* window) { m_window = window; }

    bool cameraAvailable() const override;
    QCoro::Task<std::optional<QString>> pick(ProfileTransferPictureSource source) override;

private Q_SLOTS:
    void dialogAccepted();
    void dialogRejected();

private:
    QCoro::Task<std::optional<QString>> pickFile();
    QCoro::Task<std::optional<QString>> takePicture();
    void answer(std::optional<QUrl> chosen);

    QPointer<QObject> m_owner;
    QPointer<QQuickWindow> m_window;
    QPointer<QObject> m_dialog;
    std::optional<SharedResult<std::optional<QUrl>>> m_answer;
    std::unique_ptr<QTemporaryDir> m_pictures;
    bool m_capturing = false;
};

}  // namespace ulvox
