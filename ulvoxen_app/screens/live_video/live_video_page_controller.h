// LiveVideoPageController: the live video screen of one audience (a
// contact, a private group or the public). Every session runs on the
// screen's LiveVideoSurface; the page shows the surface's state, offers the
// controls that fit it and hands every start an admission that holds only
// while the page is really in front of the user (mounted, not being left,
// its route current, the visible content unchanged, resumed, focused). The
// first false answer is final, so a session ends for good when the user
// leaves, covers the page, hides the application or takes the focus away.
//
// Leaving stops the session first: the page may pop only once the stop
// succeeded; a failed stop keeps it open so the user can leave again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/kernel/foreground_gate.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/live_video/live_video_screen_port.h"

namespace ulvox {

class AppLifecycleBinding;
class LiveVideoSurface;

inline constexpr const char* kLiveVideoTwoAudiences = "Live video has more than one audience";

struct LiveVideoPageInputs {
    std::shared_ptr<LiveVideoSurface> surface;
    std::shared_ptr<LiveVideoScreenPort> port;
    std::optional<std::string> contact;
    std::optional<std::string> group;
    // Shown above the content.
    QString name;
    AppLifecycleBinding* lifecycle = nullptr;
    std::function<bool()> routeCurrent;
    NativeFocusReader focus;
    // The user interface shows its content now.
    std::function<bool()> contentVisible;
    // A guard that holds while the content visible now stays so.
    std::function<std::function<bool()>()> captureVisibleContent;
    // A short message (moderation failures).
    std::function<void(const QString& text)> message;
};

class LiveVideoPageController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made in C++ by showLiveVideo")
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString name READ name CONSTANT)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(bool onAir READ onAir NOTIFY changed)
    Q_PROPERTY(QString audience READ audience NOTIFY changed)
    Q_PROPERTY(bool showsVideo READ showsVideo NOTIFY changed)
    Q_PROPERTY(QImage videoFrame READ videoFrame NOTIFY frameChanged)
    Q_PROPERTY(int videoRotation READ videoRotation NOTIFY frameChanged)
    Q_PROPERTY(double videoAspect READ videoAspect NOTIFY frameChanged)
    Q_PROPERTY(bool moderatesSelected READ moderatesSelected NOTIFY changed)
    Q_PROPERTY(QVariantList viewers READ viewers NOTIFY changed)
    Q_PROPERTY(QString removedNotice READ removedNotice NOTIFY changed)
    Q_PROPERTY(bool idle READ idle NOTIFY changed)
    Q_PROPERTY(QVariantList invitations READ invitations NOTIFY changed)
    Q_PROPERTY(QString hint READ hint NOTIFY changed)
    Q_PROPERTY(bool broadcastFilled READ broadcastFilled NOTIFY changed)
    Q_PROPERTY(bool broadcastEnabled READ broadcastEnabled NOTIFY changed)
    Q_PROPERTY(bool watchEnabled READ watchEnabled NOTIFY changed)
    Q_PROPERTY(bool stopShown READ stopShown NOTIFY changed)
    Q_PROPERTY(bool stopEnabled READ stopEnabled NOTIFY changed)
    Q_PROPERTY(bool leaving READ leaving NOTIFY changed)
public:
    LiveVideoPageController(LiveVideoPageInputs inputs, AppLocalizations texts, QObject* parent = nullptr);
    ~LiveVideoPageController() override;

    // The page's first dependency change and every later one: the route,
    // the life cycle, the focus or the visible content changed.
    Q_INVOKABLE void contextChanged();
    // The page goes: nothing new starts and the session stops, errors
    // ignored. Never fails.
    QCoro::Task<void> dispose();

    Q_INVOKABLE void leave();
    Q_INVOKABLE void broadcast();
    // The invitation card at `index` of invitations().
    Q_INVOKABLE void watch(int index);
    Q_INVOKABLE void stop();
    // The LAN viewer at `index` of viewers().
    Q_INVOKABLE void exclude(int index);
    Q_INVOKABLE void blockViewer(int index);
    Q_INVOKABLE void undoRemoval();
    // The public live video of the card at `index`, or the one being
    // watched for -1.
    Q_INVOKABLE void report(int index);
    Q_INVOKABLE void blockPublisher(int index);

    // StateError "Live video has more than one audience" for a page given
    // both a contact and a group.
    void checkAudience() const;
    bool inFront() const;
    // True once leaving finished: the route may pop.
    bool left() const { return m_left; }
    LiveVideoSurface& surface() const { return *m_inputs.surface; }

    QString title() const { return m_texts.liveVideoTitle(); }
    QString name() const { return m_inputs.name; }
    QVariantMap texts() const;
    QString status() const;
    bool onAir() const;
    QString audience() const;
    bool showsVideo() const;
    QImage videoFrame() const { return m_frame; }
    int videoRotation() const;
    double videoAspect() const;
    bool moderatesSelected() const;
    QVariantList viewers() const;
    QString removedNotice() const { return m_undo ? m_texts.liveVideoViewerRemoved() : QString(); }
    bool idle() const;
    QVariantList invitations() const;
    QString hint() const;
    bool broadcastFilled() const { return invitations().isEmpty(); }
    bool broadcastEnabled() const;
    bool watchEnabled() const;
    bool stopShown() const;
    bool stopEnabled() const;
    bool leaving() const { return m_leaving; }

Q_SIGNALS:
    void changed();
    void frameChanged();
    // Leaving finished: the page pops its route.
    void leaveNow();

private:
    std::function<bool()> admission();
    void visibilityCheck();
    void reloadNearby();
    QCoro::Task<void> reloadNow(std::uint64_t generation);
    QCoro::Task<void> runLeave();
    QCoro::Task<void> moderate(transport::NearbyLiveVideo video, bool block);
    void publicationChanged();
    void followOutput();
    void surfaceChanged();
    // changed() (and frameChanged() with `frame`), or on the next turn when
    // a property is being read.
    void announce(bool frame = false);
    // Held while a property reads the surface. Reading may end the session
    // there and then (a link asked whether it is current retires, its
    // transport announces the audience's change and the link ends its
    // signals), and no change may reach the page inside the read: the
    // engine would take it for a binding loop and drop the evaluation.
    class Reading {
    public:
        explicit Reading(const LiveVideoPageController& page) : m_page(page) { ++m_page.m_reading; }
        ~Reading() { --m_page.m_reading; }
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;

    private:
        const LiveVideoPageController& m_page;
    };
    std::optional<transport::NearbyLiveVideo> publicAt(int index) const;
    bool audiencePossible() const;
    struct Card {
        QString name;
        std::optional<transport::PrivateLiveVideoOffer> privateOffer;
        std::optional<transport::GroupLiveVideoOffer> groupOffer;
        std::optional<transport::NearbyLiveVideo> publicVideo;
    };
    std::vector<Card> cards() const;
    bool isPublic() const { return !m_inputs.contact && !m_inputs.group; }

    LiveVideoPageInputs m_inputs;
    AppLocalizations m_texts;
    std::vector<transport::NearbyLiveVideo> m_nearby;
    std::optional<transport::NearbyLiveVideo> m_selected;
    std::optional<std::function<void()>> m_undo;
    std::uint64_t m_reloads = 0;
    bool m_resumed = true;
    bool m_current = true;
    bool m_left = false;
    bool m_leaving = false;
    bool m_disposed = false;
    mutable int m_reading = 0;
    bool m_surfacePosted = false;
    bool m_changePosted = false;
    bool m_framePosted = false;
    QImage m_frame;
    QMetaObject::Connection m_surfaceChanges;
    QMetaObject::Connection m_lifecycleChanges;
    QMetaObject::Connection m_outputChanges;
    QPointer<QObject> m_followed;
    std::shared_ptr<void> m_watching;
    std::shared_ptr<char> m_lifetime = std::make_shared<char>();
    // Last: destroyed first.
    TaskOwner m_tasks;
};

}  // namespace ulvox
