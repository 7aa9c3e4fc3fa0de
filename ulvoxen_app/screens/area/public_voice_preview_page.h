// The public voice preview of one area post: who recorded it, what public
// voice means, and one button that fetches the clip and plays it, or saves
// it where there is no clip player. The screen makes one
// PublicVoicePreviewController per visit, registers it, tells it whether it
// is wanted (resumed, focused) and whether its route is current, shows its
// state, and removes it when it goes, unless another preview replaced it.
#pragma once

#include <functional>
#include <memory>

#include <QtQml/qqmlregistration.h>
#include <QCoroFwd>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QVariantMap>

#include "ulvox_transport/area/area_post.h"
#include "ulvoxen_app/kernel/foreground_gate.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/talkie/public_talkie_room.h"

namespace ulvox {

class AppLifecycleBinding;
class AppServices;
class PublicVoicePreviewController;

struct PublicVoicePreviewInputs {
    AppLifecycleBinding* lifecycle = nullptr;
    std::function<bool()> routeCurrent;
    NativeFocusReader focus;
    // Saves the clip; by default through the platform's save dialog.
    PublicVoiceSave save;
};

class PublicVoicePreviewPageController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made in C++ by the public voice preview's entry")
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString author READ author CONSTANT)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
    Q_PROPERTY(bool waiting READ waiting NOTIFY changed)
    Q_PROPERTY(bool saved READ saved NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(bool playerAvailable READ playerAvailable NOTIFY changed)
    Q_PROPERTY(QString mainLabel READ mainLabel NOTIFY changed)
    Q_PROPERTY(QString mainIcon READ mainIcon NOTIFY changed)
    Q_PROPERTY(bool canStart READ canStart NOTIFY changed)
    Q_PROPERTY(bool running READ running NOTIFY changed)
    Q_PROPERTY(bool cancelEnabled READ cancelEnabled NOTIFY changed)
public:
    PublicVoicePreviewPageController(AppServices& services, AreaPost post, PublicVoicePreviewInputs inputs,
                                     AppLocalizations texts, QObject* parent = nullptr);
    ~PublicVoicePreviewPageController() override;

    // The screen's first dependency change makes and registers the
    // preview; every call passes the context.
    void attach();
    // The route, the life cycle or the window focus changed.
    Q_INVOKABLE void contextChanged();
    // The screen goes: the preview loses its context and, while it is still
    // the registered one, is removed. Never fails.
    QCoro::Task<void> dispose();
    // The view, for the save dialog over its window.
    Q_INVOKABLE void setView(QQuickItem* view);

    Q_INVOKABLE void start();
    Q_INVOKABLE void cancel();

    PublicVoicePreviewController* preview() const { return m_preview.get(); }
    bool wanted() const;

    QString title() const { return m_texts.voiceMessageLabel(); }
    QString author() const { return QString::fromStdString(m_post.author.name); }
    QVariantMap texts() const;
    bool waiting() const;
    bool saved() const;
    bool failed() const;
    bool playerAvailable() const;
    QString mainLabel() const;
    QString mainIcon() const;
    bool canStart() const;
    bool running() const;
    bool cancelEnabled() const;

Q_SIGNALS:
    void changed();

private:
    void sync();
    QCoro::Task<bool> saveThroughDialog(LocalAacClip clip, std::string fileName, std::function<bool()> current);

    AppServices& m_services;
    AreaPost m_post;
    PublicVoicePreviewInputs m_inputs;
    AppLocalizations m_texts;
    std::shared_ptr<PublicVoicePreviewController> m_preview;
    QPointer<QQuickItem> m_view;
    QMetaObject::Connection m_previewChanges;
    QMetaObject::Connection m_lifecycleChanges;
    bool m_resumed = true;
    bool m_routeCurrent = false;
    bool m_disposed = false;
};

// Does nothing without public voice or when the post may not be used;
// closes a preview open elsewhere, then pushes the preview and completes
// when it closed; any failure shows `error_generic`.
QCoro::Task<void> showPublicVoicePreview(AppServices& services, AreaPost post);
// The same, run by the navigator.
void openPublicVoicePreview(AppServices& services, AreaPost post);

}  // namespace ulvox
