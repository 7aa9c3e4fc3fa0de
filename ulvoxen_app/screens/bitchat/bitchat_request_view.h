// BitchatRequestViewState: the state behind BitchatRequestView.qml, the view
// the private page shows instead of the thread while a peer's first message
// waits for an answer: who asks, what they wrote, what Bitchat is, and
// Block, Reject and Accept. The view decides nothing itself: it hands the
// answer to the request's `choose` with a single-use admission check and
// shows the outcome. It refuses a second answer while one runs, an answer to
// a request that was replaced, and an answer from a screen no longer in
// front; once an answer lost its screen the view stays stale until a new
// request arrives.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroFwd>
#include <QFont>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/bitchat/bitchat_private_page_screen.h"

namespace ulvox {

// Whether a line of Bitchat text is laid out right to left: its first
// character after any run outside the left-to-right set lies in the
// right-to-left set.
bool bitchatLineRightToLeft(const QString& line);

// The lines of `text` split at every line break, each as {text, rtl}.
QVariantList bitchatTextLines(const QString& text);

class BitchatRequestViewState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the private page")
    Q_PROPERTY(QString heading READ heading NOTIFY changed)
    Q_PROPERTY(QString body READ body NOTIFY changed)
    Q_PROPERTY(QVariantList lines READ lines NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(bool answerable READ answerable NOTIFY changed)
    Q_PROPERTY(bool buttonsShown READ buttonsShown NOTIFY changed)
    Q_PROPERTY(int generation READ generationNumber NOTIFY changed)
    Q_PROPERTY(int requestSerial READ requestSerial NOTIFY changed)
public:
    // `surface` says whether the enclosing page is mounted with its route
    // current and the application resumed.
    BitchatRequestViewState(AppLocalizations texts, std::function<bool()> surface,
                            AppLifecycleBinding* lifecycle = nullptr, QObject* parent = nullptr);
    ~BitchatRequestViewState() override;

    // The host's new properties. A new request starts over; a view that is
    // not enabled loses its running answer.
    void update(std::shared_ptr<const BitchatIncomingRequest> request, std::optional<QString> unavailableText,
                bool enabled, bool busy);
    // The enclosing route stopped being current or changed.
    void routeLost();
    void dispose();

    // One of the buttons, built at `builtGeneration` for the request
    // `builtRequest`; completes when the answer ended.
    SharedResult<void> choose(BitchatRequestChoice choice, int builtGeneration, int builtRequest);
    Q_INVOKABLE void chooseAction(const QString& choice, int builtGeneration, int builtRequest);
    // Whether the three buttons stack at `availableWidth` in `font`.
    Q_INVOKABLE bool stacked(double availableWidth, const QFont& font) const;

    QString heading() const;
    QString body() const;
    QVariantList lines() const;
    QString statusText() const;
    bool answerable() const;
    bool buttonsShown() const { return !m_chosen.has_value(); }
    int generationNumber() const { return static_cast<int>(m_generation); }
    int requestSerial() const { return m_requestSerial; }
    std::optional<BitchatRequestChoice> chosen() const { return m_chosen; }
    bool stale() const { return m_stale; }
    bool answerFailed() const { return m_answerFailed; }
    bool answering() const { return m_answering != nullptr; }
    QVariantMap texts() const;
    Q_PROPERTY(QVariantMap t READ texts CONSTANT)

Q_SIGNALS:
    void changed();

private:
    bool surfaceCurrent() const;
    bool current() const;
    bool saving() const { return m_answering != nullptr || m_busy; }
    QCoro::Task<void> run(BitchatRequestChoice choice, std::shared_ptr<const BitchatIncomingRequest> request,
                          std::uint64_t built, std::shared_ptr<const void> token);

    AppLocalizations m_texts;
    std::function<bool()> m_surface;
    QPointer<AppLifecycleBinding> m_lifecycle;
    std::optional<AppLifecycleState> m_lifecycleState;
    std::shared_ptr<const BitchatIncomingRequest> m_request;
    int m_requestSerial = 0;
    std::optional<QString> m_unavailableText;
    bool m_enabled = false;
    bool m_busy = false;
    bool m_disposed = false;
    std::uint64_t m_generation = 0;
    bool m_answerFailed = false;
    bool m_stale = false;
    std::shared_ptr<const void> m_answering;
    std::optional<BitchatRequestChoice> m_chosen;
    TaskOwner m_tasks;
};

}  // namespace ulvox
