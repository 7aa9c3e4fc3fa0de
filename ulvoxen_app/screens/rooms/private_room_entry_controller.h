// The screen that creates a private room or joins one. In create mode it
// takes a room name; in join mode an invitation link, typed or read from the
// QR code of a picked picture, which is previewed (its room name shown)
// before it is joined. One action runs at a time; a preview or a scanned
// link that the user's typing overtook is dropped, and any edit forgets the
// preview. Success replaces the screen by the room's.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QtQml/qqmlregistration.h>
#include <QCoroFwd>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/rooms/private_room_ports.h"
#include "ulvoxen_app/transport_service/feature/private_room_service.h"

namespace ulvox {

inline constexpr const char* kPrivateRoomEntryPageUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Rooms/PrivateRoomEntryPage.qml";

class PrivateRoomEntryController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made in C++ with its room service")
    Q_PROPERTY(bool joinMode READ joinMode CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString fieldLabel READ fieldLabel CONSTANT)
    Q_PROPERTY(int maximumLength READ maximumLength CONSTANT)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(QString previewName READ previewName NOTIFY changed)
    Q_PROPERTY(QString fieldError READ fieldError NOTIFY changed)
    Q_PROPERTY(QString buttonLabel READ buttonLabel NOTIFY changed)
    Q_PROPERTY(bool buttonEnabled READ buttonEnabled NOTIFY changed)
    Q_PROPERTY(bool showsPickers READ showsPickers NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
public:
    PrivateRoomEntryController(std::shared_ptr<PrivateRoomService> service, bool join, PrivateRoomScreenPorts ports,
                               AppLocalizations texts, QObject* parent = nullptr);
    // Cancels the running scan.
    ~PrivateRoomEntryController() override;

    bool joinMode() const { return m_join; }
    QString title() const;
    QString fieldLabel() const;
    // 80 in create mode; none (-1) in join mode.
    int maximumLength() const { return m_join ? -1 : static_cast<int>(kPrivateRoomNameLength); }
    QString text() const { return m_text; }
    QString previewName() const;
    QString fieldError() const;
    QString buttonLabel() const;
    bool buttonEnabled() const;
    bool showsPickers() const { return m_join && !m_preview && !m_busy; }
    bool busy() const { return m_busy; }
    bool failed() const { return m_failed; }
    bool linkInvalid() const { return m_linkInvalid; }
    bool scanning() const { return m_scan != nullptr; }
    const std::optional<PrivateRoomInvitation>& preview() const { return m_preview; }
    QVariantMap texts() const;

    // Every change the user makes to the field.
    Q_INVOKABLE void edit(const QString& text);
    // The main button: a preview in join mode without one, else the submit.
    Q_INVOKABLE void press();
    Q_INVOKABLE void scanCamera() { scanImage(RoomPictureSource::camera); }
    Q_INVOKABLE void scanGallery() { scanImage(RoomPictureSource::gallery); }
    void scanImage(RoomPictureSource source);

Q_SIGNALS:
    void changed();

private:
    using Work = std::function<QCoro::Task<void>()>;
    void action(Work work);
    QCoro::Task<void> runAction(Work work);
    QCoro::Task<void> scanSteps(RoomPictureSource source);
    QCoro::Task<void> previewSteps();
    QCoro::Task<void> submitSteps();
    QCoro::Task<std::optional<std::string>> readPicture(RoomPictureSource source, std::function<bool()> check,
                                                        QString remembered);

    std::shared_ptr<PrivateRoomService> m_service;
    bool m_join;
    PrivateRoomScreenPorts m_ports;
    AppLocalizations m_texts;
    QString m_text;
    std::shared_ptr<QrDecodeJob> m_scan;
    std::optional<PrivateRoomInvitation> m_preview;
    bool m_busy = false;
    bool m_linkInvalid = false;
    bool m_failed = false;
    std::shared_ptr<const int> m_alive = std::make_shared<const int>(0);
    TaskOwner m_tasks;
};

}  // namespace ulvox
