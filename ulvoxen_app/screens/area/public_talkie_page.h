// The public walkie-talkie of the area: the entry the publish options open,
// and the notice that introduces the public area above the talkie controls.
// The room itself is the shared talkie page over a PublicTalkieController;
// at most one is registered, and opening the room again replaces it.
#pragma once

#include <memory>

#include <QtQml/qqmlregistration.h>
#include <QCoroFwd>
#include <QObject>
#include <QPointer>
#include <QProperty>
#include <QString>
#include <QVariantMap>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

class AppServices;
class CommunityPolicyService;
class LoginController;

// The introduction's state: whether the public notice was acknowledged,
// whether the profile is discoverable, and the acknowledgement in flight
// with its failure.
class PublicVoiceNoticeController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made in C++ by the public walkie-talkie's entry")
    Q_PROPERTY(bool acknowledged READ acknowledged NOTIFY changed)
    Q_PROPERTY(bool discoverable READ discoverable NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool acceptShown READ acceptShown NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
public:
    PublicVoiceNoticeController(AppServices& services, AppLocalizations texts, QObject* parent = nullptr);
    ~PublicVoiceNoticeController() override;

    bool acknowledged() const;
    bool discoverable() const;
    bool busy() const { return m_busy; }
    // The accept button: not yet acknowledged, and discoverable.
    bool acceptShown() const { return !acknowledged() && discoverable(); }
    QString errorText() const { return m_error; }
    QVariantMap texts() const;

    Q_INVOKABLE void accept();
    // Completes when the acknowledgement in flight ended; tests wait on it.
    QCoro::Task<void> acceptNow();

Q_SIGNALS:
    void changed();

private:
    std::shared_ptr<CommunityPolicyService> m_policy;
    std::shared_ptr<LoginController> m_login;
    AppLocalizations m_texts;
    bool m_busy = false;
    QString m_error;
    QPropertyNotifier m_acknowledgedNotifier;
    QPropertyNotifier m_discoverableNotifier;
    TaskOwner m_tasks;
};

// Refuses silently without public voice, says `talkieBusy` while a voice
// note awaits review or the microphone is taken, else pushes the public
// talkie page and completes when it closed; any failure shows
// `error_generic`.
QCoro::Task<void> showPublicTalkie(AppServices& services);
// The same, run by the navigator.
void openPublicTalkie(AppServices& services);

}  // namespace ulvox
