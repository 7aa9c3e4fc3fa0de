// The private room screens: the room's conversation (its lines newest at the
// bottom, paged back in steps of 24, and a composer for a certified member),
// and, for the owner, the members page (paged, with removal) and the
// invitation page (the link to copy and its QR code). Every rule lives here:
// what shows, what is enabled, which loads are dropped. Loads are ordered by
// a generation that rises with every refresh and every erasure that begins,
// so a load that an erasure or a later refresh overtook is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QCoroFwd>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/rooms/private_room_ports.h"
#include "ulvoxen_app/transport_service/feature/private_room_service.h"

namespace ulvox {

inline constexpr const char* kPrivateRoomPageUrl = "qrc:/qt-project.org/imports/Ulvoxen/Rooms/PrivateRoomPage.qml";
inline constexpr const char* kPrivateRoomMembersPageUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Rooms/PrivateRoomMembersPage.qml";
inline constexpr const char* kPrivateRoomInvitePageUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Rooms/PrivateRoomInvitePage.qml";

// The lines shown, oldest first as the list lays them out. A page of older
// lines is one insert at the top, new lines one insert at the bottom.
class PrivateRoomLinesModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { IdRole = Qt::UserRole + 1, AuthorRole, TextRole, MineRole };

    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Newest first, as the service answers them.
    void setLines(std::vector<PrivateRoomLine> newestFirst);
    const std::vector<PrivateRoomLine>& newestFirst() const { return m_lines; }

private:
    std::vector<PrivateRoomLine> m_lines;
};

class PrivateRoomPageController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made in C++ with its room service")
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
    Q_PROPERTY(QString roomName READ roomName NOTIFY changed)
    Q_PROPERTY(bool showsOwnerActions READ showsOwnerActions NOTIFY changed)
    Q_PROPERTY(bool showsWaiting READ showsWaiting NOTIFY changed)
    Q_PROPERTY(bool showsComposer READ showsComposer NOTIFY changed)
    Q_PROPERTY(bool unavailable READ unavailable NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool hasOlder READ hasOlder NOTIFY changed)
    Q_PROPERTY(bool loadingOlder READ loadingOlder NOTIFY changed)
    Q_PROPERTY(bool sendFailed READ sendFailed NOTIFY changed)
    Q_PROPERTY(bool canSend READ canSend NOTIFY changed)
    Q_PROPERTY(QString composer READ composer WRITE setComposer NOTIFY composerChanged)
    Q_PROPERTY(QAbstractListModel* lines READ lines CONSTANT)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
public:
    // Subscribes to the room's changes and the erasures, then refreshes.
    PrivateRoomPageController(std::shared_ptr<PrivateRoomService> service, std::string roomId,
                              PrivateRoomScreenPorts ports, AppLocalizations texts, QObject* parent = nullptr);
    ~PrivateRoomPageController() override;

    bool loaded() const { return m_record.has_value(); }
    QString roomName() const;
    bool showsOwnerActions() const { return m_record && m_record->owner(); }
    bool showsWaiting() const { return m_record && !m_record->membership.certified; }
    bool showsComposer() const { return m_record && m_record->membership.certified; }
    bool unavailable() const { return m_unavailable; }
    bool loading() const { return m_loading; }
    bool hasOlder() const { return m_hasOlder; }
    bool loadingOlder() const { return m_loadingOlder; }
    bool sending() const { return m_sending; }
    bool sendFailed() const { return m_sendFailed; }
    bool canSend() const;
    QString composer() const { return m_composer; }
    void setComposer(const QString& text);
    QAbstractListModel* lines() { return &m_lines; }
    const PrivateRoomLinesModel& lineModel() const { return m_lines; }
    QVariantMap texts() const;
    const std::optional<PrivateRoomRecord>& record() const { return m_record; }
    std::uint64_t generation() const { return m_generation; }

    Q_INVOKABLE void refresh();
    Q_INVOKABLE void older();
    Q_INVOKABLE void send();
    Q_INVOKABLE void openMembers();
    Q_INVOKABLE void openInvite();

Q_SIGNALS:
    void changed();
    void composerChanged();

private:
    QCoro::Task<void> refreshSteps();
    QCoro::Task<void> olderSteps();
    QCoro::Task<void> sendSteps();
    void erasureChanged();

    std::shared_ptr<PrivateRoomService> m_service;
    std::string m_roomId;
    PrivateRoomScreenPorts m_ports;
    AppLocalizations m_texts;
    std::optional<PrivateRoomRecord> m_record;
    PrivateRoomLinesModel m_lines;
    QString m_composer;
    std::uint64_t m_generation = 0;
    bool m_hasOlder = false;
    bool m_loadingOlder = false;
    bool m_loading = true;
    bool m_unavailable = false;
    bool m_sending = false;
    bool m_sendFailed = false;
    std::vector<QMetaObject::Connection> m_subscriptions;
    std::shared_ptr<const int> m_alive = std::make_shared<const int>(0);
    TaskOwner m_tasks;
};

class PrivateRoomMembersController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made in C++ with its room service")
    Q_PROPERTY(QVariantList members READ members NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(bool showsMore READ showsMore NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
public:
    PrivateRoomMembersController(std::shared_ptr<PrivateRoomService> service, std::string roomId,
                                 PrivateRoomScreenPorts ports, AppLocalizations texts, QObject* parent = nullptr);
    ~PrivateRoomMembersController() override;

    // [{name, key}].
    QVariantList members() const;
    // Loading, unreadable or removing: the progress shows and the removal
    // buttons are disabled.
    bool busy() const { return m_loading || m_unreadable || m_removing; }
    bool failed() const { return m_failed; }
    bool showsMore() const { return !m_loading && m_hasMore; }
    bool unreadable() const { return m_unreadable; }
    QVariantMap texts() const;
    const std::vector<PrivateRoomMembership>& shown() const { return m_members; }

    Q_INVOKABLE void load(bool append = false);
    Q_INVOKABLE void remove(const QString& signingKey);

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<void> loadSteps(bool append);
    QCoro::Task<void> removeSteps(PrivateRoomMembership member);

    std::shared_ptr<PrivateRoomService> m_service;
    std::string m_roomId;
    PrivateRoomScreenPorts m_ports;
    AppLocalizations m_texts;
    std::vector<PrivateRoomMembership> m_members;
    bool m_loading = false;
    bool m_failed = false;
    bool m_hasMore = false;
    bool m_removing = false;
    bool m_unreadable = false;
    bool m_reloadPending = false;
    QMetaObject::Connection m_subscription;
    std::shared_ptr<const int> m_alive = std::make_shared<const int>(0);
    TaskOwner m_tasks;
};

class PrivateRoomInviteController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made in C++ with its room service")
    Q_PROPERTY(bool reading READ reading NOTIFY changed)
    Q_PROPERTY(bool showsCode READ showsCode NOTIFY changed)
    Q_PROPERTY(QString link READ link CONSTANT)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
public:
    // Reads the room at once and again on each of its changes.
    PrivateRoomInviteController(std::shared_ptr<PrivateRoomService> service, PrivateRoomRecord record,
                                PrivateRoomScreenPorts ports, AppLocalizations texts, QObject* parent = nullptr);
    ~PrivateRoomInviteController() override;

    bool reading() const { return m_reading; }
    // The stored room exists, is owned here, still has the page's link, and
    // the service is available.
    bool showsCode() const { return m_showsCode; }
    QString link() const { return QString::fromStdString(m_record.invitation.link); }
    QVariantMap texts() const;

    Q_INVOKABLE void copyLink();

Q_SIGNALS:
    void changed();

private:
    void reread();
    QCoro::Task<void> readSteps(std::uint64_t generation);
    QCoro::Task<void> copySteps();

    std::shared_ptr<PrivateRoomService> m_service;
    PrivateRoomRecord m_record;
    PrivateRoomScreenPorts m_ports;
    AppLocalizations m_texts;
    std::uint64_t m_generation = 0;
    bool m_reading = true;
    bool m_showsCode = false;
    QMetaObject::Connection m_subscription;
    std::shared_ptr<const int> m_alive = std::make_shared<const int>(0);
    TaskOwner m_tasks;
};

}  // namespace ulvox
