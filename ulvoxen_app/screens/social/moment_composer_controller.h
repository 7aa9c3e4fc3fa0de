// MomentComposerController: the moment composer in QML over its page state:
// the draft view's reading of the typed text, the recipients, the buttons
// and the messages. The opener gives it the runtime's port; the page
// reports its route and the typed text, and the controller follows the
// application's life cycle.
#pragma once

#include <memory>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QVariant>

#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/social/moment_composer.h"

namespace ulvox {

class MomentComposerController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the opener of the moment composer")
    Q_PROPERTY(QVariantMap view READ view NOTIFY changed)
public:
    MomentComposerController(std::shared_ptr<MomentComposerPort> port, AppLocalizations texts,
                             QObject* parent = nullptr);
    ~MomentComposerController() override;

    // {title, backText, unavailable, unavailableText, loading, status,
    // interactive, shareEnabled, recipients, message, retryShown,
    // retryEnabled, generation, labelText, chooseText, lifetimeText,
    // shareText, retryText}
    QVariantMap view();
    MomentComposerState& state() { return *m_state; }

    Q_INVOKABLE void pageShown();
    Q_INVOKABLE void setRouteCurrent(bool current);
    Q_INVOKABLE void setText(const QString& text);
    Q_INVOKABLE void chooseAudience(int generation);
    Q_INVOKABLE void share(int generation);
    Q_INVOKABLE void reconcile(int generation);
    QCoro::Task<void> dispose();

Q_SIGNALS:
    void changed();
    // Published: the page closes with true.
    void finished();
    void closeRequested();

private:
    std::shared_ptr<MomentComposerPort> m_port;
    AppLocalizations m_texts;
    std::shared_ptr<MomentComposerState> m_state;
    QMetaObject::Connection m_lifecycle;
    QString m_text;
};

}  // namespace ulvox
