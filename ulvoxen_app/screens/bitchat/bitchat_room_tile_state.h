// BitchatRoomTileState: the state behind BitchatRoomTile.qml, the one line
// of the home conversation list that opens the public Bitchat room. The
// tile shows only while the discovery runtime is current and Bitchat may be
// read; a tap opens the room page only while the tile is attached and
// `active`, its route is on top (or it has none), the application is
// resumed (or not yet reported) and holds the focus.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "ulvoxen_app/kernel/app_lifecycle_binding.h"

namespace ulvox {

class AppServices;
class BitchatRoomSource;
class Navigator;

class BitchatRoomTileState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY changed)
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString subtitle READ subtitle CONSTANT)
public:
    explicit BitchatRoomTileState(QObject* parent = nullptr);
    ~BitchatRoomTileState() override;

    // Takes the registered runtime (none: the tile shows nothing), or the
    // source given, and AppUi's navigator.
    void attach(AppServices& services, std::unique_ptr<BitchatRoomSource> source = nullptr,
                AppLifecycleBinding* lifecycle = nullptr);
    void classBegin() override {}
    void componentComplete() override;

    bool active() const { return m_active; }
    void setActive(bool active);
    bool shown() const;
    QString title() const { return m_title; }
    QString subtitle() const { return QStringLiteral("Bitchat \u00b7 #mesh"); }
    bool mayOpen() const;

    Q_INVOKABLE void open();

Q_SIGNALS:
    void changed();

private:
    AppServices* m_services = nullptr;
    std::unique_ptr<BitchatRoomSource> m_source;
    QPointer<Navigator> m_navigator;
    std::optional<std::uint64_t> m_route;
    QPointer<AppLifecycleBinding> m_lifecycle;
    QString m_title;
    bool m_active = true;
    bool m_attached = false;
};

}  // namespace ulvox
