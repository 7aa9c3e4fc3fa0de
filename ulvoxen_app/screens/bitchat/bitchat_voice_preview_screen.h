// The Bitchat voice preview page: BitchatVoicePreviewScreen is the page's
// state behind BitchatVoicePreviewPage.qml (its texts, the playback button
// and its gestures) over the BitchatVoicePreviewController it registers in
// the graph while open; showBitchatVoicePreview opens it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include <QCoroFwd>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/bitchat/bitchat_voice_preview_controller.h"

namespace ulvox {

class AppServices;
class AppUi;
class Navigator;

inline constexpr const char* kBitchatVoicePreviewPageUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Bitchat/BitchatVoicePreviewPage.qml";

using BitchatVoicePreviewFactory = std::function<std::shared_ptr<BitchatVoicePreviewController>(AppServices& services)>;

// The properties hold no copies but are computed on each read, and the single signal changed makes
// QML read all except the constant ones again. The object is made in C++ and given to the page as
// its controller property.
class BitchatVoicePreviewScreen : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Opened by showBitchatVoicePreview")
    Q_PROPERTY(QString heading READ heading CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString backLabel READ backLabel CONSTANT)
    Q_PROPERTY(bool ready READ ready NOTIFY changed)
    Q_PROPERTY(QString durationText READ durationText NOTIFY changed)
    Q_PROPERTY(QString exportHint READ exportHint NOTIFY changed)
    Q_PROPERTY(QString savedText READ savedText NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString playbackText READ playbackText NOTIFY changed)
    Q_PROPERTY(QString playbackIcon READ playbackIcon NOTIFY changed)
    Q_PROPERTY(bool playbackEnabled READ playbackEnabled NOTIFY changed)
public:
    BitchatVoicePreviewScreen(AppServices& services, std::shared_ptr<AppUi> ui, Navigator& navigator, QString title,
                              QObject* runtime, const BitchatVoicePreviewFactory& createController,
                              QObject* parent = nullptr);
    ~BitchatVoicePreviewScreen() override;

    // To be called once the push gave the route's id.
    void attach(std::uint64_t route);
    // Final: afterwards sync returns at once, and a new preview needs a new screen.
    void detach();
    const std::shared_ptr<BitchatVoicePreviewController>& controller() const { return m_controller; }

    QString heading() const { return m_texts.voiceMessageLabel(); }
    QString title() const { return m_title; }
    QString backLabel() const;
    // False when the factory gave no controller.
    bool ready() const { return m_controller != nullptr; }
    QString durationText() const;
    QString exportHint() const;
    QString savedText() const;
    QString errorText() const;
    // Covers loading and saving but not playing, although all three happen within one start.
    bool busy() const { return m_controller && (m_controller->loading() || m_controller->saving()); }
    QString playbackText() const;
    QString playbackIcon() const;
    bool playbackEnabled() const;

    // One button for both directions: it cancels while a start or stop runs, and otherwise starts.
    Q_INVOKABLE void playback();
    Q_INVOKABLE void leave();

Q_SIGNALS:
    void changed();

private:
    void sync();
    QCoro::Task<void> runGesture(bool start, PreviewToken token);

    // A plain reference: the services must outlive the screen and its tasks.
    AppServices& m_services;
    std::shared_ptr<AppUi> m_ui;
    // Guarded, because the navigator can go before the screen does.
    QPointer<Navigator> m_navigator;
    QString m_title;
    AppLocalizations m_texts;
    // Shared with the graph, which may drop its own hold first. Null when the factory gave none.
    std::shared_ptr<BitchatVoicePreviewController> m_controller;
    // Empty until attach.
    std::optional<std::uint64_t> m_route;
    // Tokens of gestures still running. Leaving the surface retires them together, and a gesture
    // that ends removes its own.
    std::set<PreviewToken> m_tokens;
    bool m_surface = false;
    // Raised at each change of m_surface and copied into each token, so a gesture belongs to one
    // stay on the surface.
    int m_surfaceGeneration = 0;
    bool m_detached = false;
    // Last: destroyed first.
    TaskOwner m_tasks;
};

// Opens the page unless `check` fails, closing an earlier preview's
// controller first; completes when the page closed.
QCoro::Task<void> showBitchatVoicePreview(AppServices& services, QString title, QObject* runtime,
                                          BitchatVoicePreviewFactory createController, std::function<bool()> check);

}  // namespace ulvox
