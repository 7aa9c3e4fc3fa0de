// The Bitchat photo page: BitchatImageState is the page's state behind
// BitchatImagePage.qml (what it shows, its gestures, when a shown photo
// counts as displayed) over the BitchatImageController it registers in the
// graph for as long as it is open; showBitchatImage opens it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include <QByteArray>
#include <QCoroFwd>
#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/bitchat/bitchat_image_controller.h"

namespace ulvox {

class AppServices;
class AppUi;
class Navigator;

inline constexpr const char* kBitchatImagePageUrl = "qrc:/qt-project.org/imports/Ulvoxen/Bitchat/BitchatImagePage.qml";

using BitchatImageControllerFactory = std::function<std::shared_ptr<BitchatImageController>(AppServices& services)>;

// Whether only a file-replacement dialog covers the route: this system's
// save dialog never asks to replace a file, so never.
bool fileReplacementCovers(const Navigator& navigator, std::uint64_t route);

class BitchatImageState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Opened by showBitchatImage")
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString heading READ heading CONSTANT)
    Q_PROPERTY(QString backLabel READ backLabel CONSTANT)
    Q_PROPERTY(bool ready READ ready NOTIFY changed)
    Q_PROPERTY(bool sendingForm READ sendingForm CONSTANT)
    Q_PROPERTY(bool hasPhoto READ hasPhoto NOTIFY changed)
    Q_PROPERTY(QByteArray photo READ photo NOTIFY changed)
    Q_PROPERTY(qreal photoRatio READ photoRatio NOTIFY changed)
    Q_PROPERTY(QString publicNotice READ publicNotice CONSTANT)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(QString savedText READ savedText NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString revealText READ revealText CONSTANT)
    Q_PROPERTY(QString revealIcon READ revealIcon CONSTANT)
    Q_PROPERTY(bool revealEnabled READ revealEnabled NOTIFY changed)
    Q_PROPERTY(QString sendText READ sendText CONSTANT)
    Q_PROPERTY(bool sendEnabled READ sendEnabled NOTIFY changed)
    Q_PROPERTY(QString saveText READ saveText CONSTANT)
    Q_PROPERTY(bool saveEnabled READ saveEnabled NOTIFY changed)
public:
    // Registers the controller the factory makes under BitchatImageController.
    // `runtime` (may be null) notifies when Bitchat's state moved.
    BitchatImageState(AppServices& services, std::shared_ptr<AppUi> ui, Navigator& navigator, QString title,
                     QObject* runtime, const BitchatImageControllerFactory& createController,
                     QObject* parent = nullptr);
    ~BitchatImageState() override;

    // The route the page shows in, once pushed.
    void attach(std::uint64_t route);
    // The route closed: the page stops listening and tells its controller
    // it is gone.
    void detach();

    const std::shared_ptr<BitchatImageController>& controller() const { return m_controller; }

    QString title() const { return m_title; }
    QString heading() const { return m_texts.socialProfilePhoto(); }
    QString backLabel() const;
    bool ready() const { return m_controller != nullptr; }
    bool sendingForm() const { return m_controller && m_controller->sendingForm(); }
    bool hasPhoto() const;
    QByteArray photo() const;
    qreal photoRatio() const;
    QString publicNotice() const;
    QString statusText() const;
    QString savedText() const;
    bool busy() const;
    QString revealText() const;
    QString revealIcon() const;
    bool revealEnabled() const;
    QString sendText() const { return m_texts.sendMessageAction(); }
    bool sendEnabled() const;
    QString saveText() const { return m_texts.saveFile(); }
    bool saveEnabled() const;

    // Whether the page is in front of the user.
    bool surface() const { return m_surface; }

    Q_INVOKABLE void reveal() { gesture(Gesture::reveal); }
    Q_INVOKABLE void send() { gesture(Gesture::send); }
    Q_INVOKABLE void save() { gesture(Gesture::save); }
    // The page's outer box, which the photo must lie within to count.
    Q_INVOKABLE void setView(QQuickItem* view);
    // The photo view painted: `bounds()` answers its rectangle on screen,
    // or null once it is not the photo shown.
    Q_INVOKABLE void photoPainted(const QJSValue& bounds);
    // Scrolling moved the photo.
    Q_INVOKABLE void scrolled() { scheduleRead(); }
    Q_INVOKABLE void leave();

Q_SIGNALS:
    void changed();

private:
    enum class Gesture { reveal, send, save };

    void sync();
    void gesture(Gesture kind);
    QCoro::Task<void> runGesture(Gesture kind, BitchatImageToken token);
    void scheduleRead();
    void read();
    bool readable();
    std::optional<QRectF> paintedBounds();
    void controllerChanged();

    AppServices& m_services;
    std::shared_ptr<AppUi> m_ui;
    QPointer<Navigator> m_navigator;
    QString m_title;
    AppLocalizations m_texts;
    std::shared_ptr<BitchatImageController> m_controller;
    std::optional<std::uint64_t> m_route;
    QPointer<QQuickItem> m_view;
    QJSValue m_paintedBounds;
    std::set<BitchatImageToken> m_gestures;
    bool m_surface = false;
    int m_visibility = 0;
    bool m_closing = false;
    bool m_detached = false;
    bool m_readScheduled = false;
    // Last: destroyed first.
    TaskOwner m_tasks;
};

// Opens the page unless `check` fails; an earlier page's controller is
// closed first. Answers true when the photo was sent.
QCoro::Task<bool> showBitchatImage(AppServices& services, QString title, QObject* runtime,
                                   BitchatImageControllerFactory createController, std::function<bool()> check);

}  // namespace ulvox
