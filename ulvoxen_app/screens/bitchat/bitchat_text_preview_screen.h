// The Bitchat text preview: before a text that needs several numbered parts
// leaves, the room page and the private page show exactly the parts that
// will be sent ("Before sending"), with "Send" and "Cancel".
// BitchatTextPreviewScreen is the state behind BitchatTextPreviewPage.qml;
// showBitchatTextPreview opens it.
//
// A tap acts only while the page is on the surface (its route current, the
// application resumed) and only when it reaches a button built under the
// screen's present generation: going to the background or losing the route
// raises the generation, so a tap that was on its way does nothing and the
// buttons built after the return act. Sending is single flight.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroFwd>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/bitchat/bitchat_text_plan.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

class AppServices;
class Navigator;

inline constexpr const char* kBitchatTextPreviewPageUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Bitchat/BitchatTextPreviewPage.qml";

// What the opening page gives: a check asked right before sending, and the
// send itself, handed the plan shown.
struct BitchatTextPreviewActions {
    std::function<bool()> canSend;
    std::function<QCoro::Task<void>(bitchat::BitchatTextPlan plan)> send;
};

class BitchatTextPreviewScreen : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Opened by showBitchatTextPreview")
    Q_PROPERTY(QString heading READ heading CONSTANT)
    Q_PROPERTY(QStringList parts READ parts CONSTANT)
    Q_PROPERTY(QVariantList rightToLeft READ rightToLeft CONSTANT)
    Q_PROPERTY(bool blank READ blank CONSTANT)
    Q_PROPERTY(QString blankText READ blankText CONSTANT)
    Q_PROPERTY(QString cancelText READ cancelText CONSTANT)
    Q_PROPERTY(QString sendText READ sendText CONSTANT)
    Q_PROPERTY(int generation READ generation NOTIFY changed)
    Q_PROPERTY(bool sending READ sending NOTIFY changed)
public:
    BitchatTextPreviewScreen(AppServices& services, Navigator& navigator, bitchat::BitchatTextPlan plan,
                             BitchatTextPreviewActions actions, AppLifecycleBinding* lifecycle = nullptr,
                             QObject* parent = nullptr);
    ~BitchatTextPreviewScreen() override;

    // The route the page stands on; until then the page is not current.
    void attach(std::uint64_t route);
    void detach();

    const bitchat::BitchatTextPlan& plan() const { return m_plan; }
    bool surfaceCurrent() const;
    // Set once a send ran to its end.
    bool sent() const { return m_sent; }

    QString heading() const { return m_texts.bitchatPreviewTitle(); }
    QStringList parts() const;
    QVariantList rightToLeft() const;
    bool blank() const;
    QString blankText() const { return m_texts.messageInputHint(); }
    QString cancelText() const { return m_texts.cancel(); }
    QString sendText() const { return m_texts.expressSend(); }
    int generation() const { return m_generation; }
    bool sending() const { return m_sending; }

    // The taps, with the generation the tapped button was built under.
    Q_INVOKABLE void send(int builtUnder);
    Q_INVOKABLE void cancel(int builtUnder);

Q_SIGNALS:
    void changed();

private:
    bool live(int builtUnder) const;
    void raise();
    void routeChanged();
    QCoro::Task<void> runSend(int builtUnder);

    QPointer<Navigator> m_navigator;
    bitchat::BitchatTextPlan m_plan;
    BitchatTextPreviewActions m_actions;
    AppLocalizations m_texts;
    QPointer<AppLifecycleBinding> m_lifecycle;
    std::optional<AppLifecycleState> m_lifecycleState;
    std::optional<std::uint64_t> m_route;
    bool m_routeCurrent = false;
    int m_generation = 0;
    bool m_sending = false;
    bool m_sent = false;
    bool m_detached = false;
    // Last: destroyed first.
    TaskOwner m_tasks;
};

// Opens the preview of `plan` over the current page; completes when the
// page closed, true when the plan was sent from it. Cancel closes the page
// and leaves the opener's draft as it is; a send that ran closes it too.
QCoro::Task<bool> showBitchatTextPreview(AppServices& services, bitchat::BitchatTextPlan plan,
                                         BitchatTextPreviewActions actions);

}  // namespace ulvox
