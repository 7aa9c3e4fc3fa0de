// SocialOwnProfileController: "My profile" in QML over its page state. It
// lays out what the page shows (progress, the read failure with Retry, or
// the editor view with its rows, notice and status line), tells the page
// which sheet a field opens with what, and takes the sheets' results back.
// The page reports its route (a sheet above it counts as a covering route),
// and the controller follows the application's life cycle.
#pragma once

#include <memory>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QVariant>

#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/social/social_own_profile.h"

namespace ulvox {

class SocialOwnProfileController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the opener of the own profile")
    Q_PROPERTY(QVariantMap view READ view NOTIFY changed)
public:
    SocialOwnProfileController(std::shared_ptr<SocialOwnProfilePort> port, AppLocalizations texts,
                               std::shared_ptr<TimerFactory> timers, QObject* parent = nullptr);
    ~SocialOwnProfileController() override;

    // {title, backText, loading, hasDraft, readFailure, retryText, nickname,
    // avatarSymbol, avatarColour, rows, busy, saving, status, noticeShown,
    // noticeText, noticeIsPublic, noticeRetryEnabled}
    QVariantMap view();
    SocialOwnProfileState& state() { return *m_state; }

    Q_INVOKABLE void pageShown();
    Q_INVOKABLE void setRouteCurrent(bool current);
    Q_INVOKABLE void retryLoad();
    Q_INVOKABLE void save();
    // What a field's row opens: {sheet: "avatar"|"photo"|"about"|"status"|
    // "interests"|"visibility", ...its inputs}, or an empty map.
    Q_INVOKABLE QVariantMap edit(int field);
    Q_INVOKABLE QVariantMap visibility(int field);
    // A sheet's result: the avatar's {symbol, colour}, the about text, the
    // status sheet's {availability, hasDeadline, startsAt, duration}, the
    // interests' positions, or the photo menu's "photo" / "remove".
    Q_INVOKABLE void applyEdit(int field, const QVariant& value);
    Q_INVOKABLE void applyVisibility(int field, int value);
    // The notice's Retry: the public retry, or the stored profile again.
    Q_INVOKABLE void noticeRetry();
    // "What others see": asks the opener for the preview while current.
    Q_INVOKABLE void preview();
    QCoro::Task<void> dispose();

Q_SIGNALS:
    void changed();
    void closeRequested();
    void previewRequested();

private:
    std::shared_ptr<SocialOwnProfilePort> m_port;
    AppLocalizations m_texts;
    std::shared_ptr<SocialOwnProfileState> m_state;
    QMetaObject::Connection m_lifecycle;
};

}  // namespace ulvox
