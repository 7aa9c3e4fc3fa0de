// SocialPeerProfileController: the person's profile page in QML over its
// page state. It lays out what the page shows (the display view's inputs,
// the buttons and the message) and runs the page's actions: Retry, Show
// photo, Say hello, Chat, Block (confirmed, and done only once saved) and
// Report. The opener gives it the person's ports; the page reports its
// route, and the controller follows the application's life cycle.
#pragma once

#include <memory>
#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QVariant>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/social_profile_wire.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/social/social_peer_profile.h"
#include "ulvoxen_app/screens/social/social_profile_navigation.h"

namespace ulvox {

// The page's person and its callbacks besides the profile exchange.
class SocialPeerPagePort : public SocialProfileBlockPort {
public:
    virtual std::string peerId() = 0;
    virtual QString nickname() = 0;
    // What the person's presence announces of the profile, if anything.
    virtual std::optional<ReceivedSocialProfile> announcement() = 0;
    // An on-chat callback was given.
    virtual bool hasChat() = 0;
    // Closes the profile and opens the chat; false when the calling
    // screen is gone.
    virtual bool chat() = 0;
    virtual void report() = 0;
};

class SocialPeerProfileController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the opener of a person's profile")
    Q_PROPERTY(QVariantMap view READ view NOTIFY changed)
public:
    SocialPeerProfileController(std::shared_ptr<SocialPeerProfilePort> profilePort,
                                std::shared_ptr<SocialPeerPagePort> pagePort, AppLocalizations texts,
                                std::shared_ptr<TimerFactory> timers, QObject* parent = nullptr);
    ~SocialPeerProfileController() override;

    // {title, nickname, about, age, hasAvatar, avatarSymbol, avatarColour,
    // availability, interests, photoOffered, detailsVisible, photoLoading,
    // photo, generation, loading, message, retryShown, retryEnabled,
    // chatShown, chatEnabled, chatText, waveShown, wavePending,
    // waveReachable, canWave, actionsEnabled, blockText, reportText}
    QVariantMap view();
    SocialPeerProfileState& state() { return *m_state; }

    Q_INVOKABLE void pageShown();
    Q_INVOKABLE void setRouteCurrent(bool current);
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void showPhoto(int generation);
    Q_INVOKABLE void sendWave();
    Q_INVOKABLE void chat();
    Q_INVOKABLE void block();
    Q_INVOKABLE void report();
    // Retires and waits for the page's work.
    QCoro::Task<void> dispose();

Q_SIGNALS:
    void changed();
    void closeRequested();

private:
    std::shared_ptr<SocialPeerProfilePort> m_profilePort;
    std::shared_ptr<SocialPeerPagePort> m_pagePort;
    AppLocalizations m_texts;
    std::shared_ptr<SocialPeerProfileState> m_state;
    QMetaObject::Connection m_lifecycle;
    bool m_blocking = false;
    TaskOwner m_tasks;
};

}  // namespace ulvox
