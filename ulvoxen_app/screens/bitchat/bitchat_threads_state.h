// BitchatPrivateThreadsState: the state behind BitchatPrivateThreads.qml,
// the private Bitchat conversations of the current persona generation on
// the home conversation list, one line per conversation with its newest
// message, newest conversation first, at most 256 a page.
//
// The list holds a private-history read token: when the runtime's private
// generation or its data is replaced the token stops holding, the list
// empties at once and reloads its first page. One load runs at a time;
// refreshes during a load fold into one more pass. A tap acts only on the
// surface (attached, `active`, the token holding, the route on top or none,
// resumed or not yet reported, the focus held), for a line built under the
// current generation whose thread is still listed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantList>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_runtime_ports.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/bitchat/bitchat_threads_source.h"

namespace ulvox {

class AppServices;
class Navigator;

// A text is laid out right to left when a right-to-left letter (Hebrew,
// Arabic and their presentation forms) comes before any left-to-right one.
bool bitchatThreadRightToLeft(const QString& text);

// The newest stored message of one private conversation.
struct BitchatThreadRow {
    std::int64_t sequence = 0;
    std::string persona;
    std::string noise;
    std::string messageId;
    bool outgoing = false;
    std::string body;
    // 0 text, 1 voice, 2 image.
    std::int64_t messageType = 0;
    std::string nickname;

    // "bitchat-thread:<persona>:<noise>".
    QString key() const;
};

class BitchatPrivateThreadsState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY changed)
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(bool loadFailed READ loadFailed NOTIFY changed)
    Q_PROPERTY(QVariantList lines READ lines NOTIFY changed)
    Q_PROPERTY(bool nextPageOffered READ nextPageOffered NOTIFY changed)
    Q_PROPERTY(bool firstPageOffered READ firstPageOffered NOTIFY changed)
    Q_PROPERTY(int generation READ generation NOTIFY changed)
    Q_PROPERTY(QString retryLabel READ retryLabel NOTIFY changed)
    Q_PROPERTY(QString nextPageLabel READ nextPageLabel CONSTANT)
    Q_PROPERTY(QString firstPageLabel READ firstPageLabel CONSTANT)
public:
    static constexpr std::size_t kPageThreads = 256;

    explicit BitchatPrivateThreadsState(QObject* parent = nullptr);
    ~BitchatPrivateThreadsState() override;

    // Takes the registered runtime's threads (none: the list shows nothing)
    // or the source given, and AppUi's navigator; then refreshes.
    void attach(AppServices& services, std::unique_ptr<BitchatThreadsSource> source = nullptr,
                AppLifecycleBinding* lifecycle = nullptr);
    // Stops acting and listening; what runs is dropped.
    void close();
    void classBegin() override {}
    void componentComplete() override;

    bool active() const { return m_active; }
    void setActive(bool active);
    QString query() const { return m_query; }
    // Trimmed and lower-cased: the names are matched lower-cased.
    void setQuery(const QString& query);
    bool shown() const;
    bool loadFailed() const { return m_loadFailed; }
    // The lines on screen: key, title, subtitle, preview (empty when the
    // message is hidden on this device), previewRightToLeft, accessibleName.
    QVariantList lines() const;
    bool nextPageOffered() const { return m_nextThreadsBefore.has_value(); }
    bool firstPageOffered() const { return m_beforeSequence.has_value(); }
    int generation() const { return static_cast<int>(m_generation); }
    QString retryLabel() const { return m_texts ? m_texts->retryAction() : QString(); }
    QString nextPageLabel() const { return QStringLiteral("Next page"); }
    QString firstPageLabel() const { return QStringLiteral("First page"); }
    const std::vector<BitchatThreadRow>& threads() const { return m_threads; }
    bool onSurface() const;
    // The running load, none when none runs.
    std::optional<SharedResult<void>> loading() const {
        return m_loading && !m_loading->isFinished() ? m_loading : std::nullopt;
    }

    Q_INVOKABLE void refresh();
    Q_INVOKABLE void retry();
    Q_INVOKABLE void nextPage();
    Q_INVOKABLE void firstPage();
    // A line built under `generation` was tapped.
    Q_INVOKABLE void open(const QString& key, int generation);

Q_SIGNALS:
    void changed();

private:
    bool attached() const { return m_attached && !m_closed; }
    bool tokenHolds() const;
    void raise();
    QCoro::Task<void> load();

    AppServices* m_services = nullptr;
    std::unique_ptr<BitchatThreadsSource> m_source;
    std::optional<AppLocalizations> m_texts;
    QPointer<Navigator> m_navigator;
    std::optional<std::uint64_t> m_route;
    QPointer<AppLifecycleBinding> m_lifecycle;
    bool m_active = true;
    QString m_query;
    bool m_attached = false;
    bool m_closed = false;

    std::vector<BitchatThreadRow> m_threads;
    bitchat::BitchatGate m_readToken = [] { return false; };
    std::optional<SharedResult<void>> m_loading;
    bool m_reloadRequested = false;
    bool m_loadFailed = false;
    std::uint64_t m_generation = 0;
    std::optional<std::int64_t> m_beforeSequence;
    std::optional<std::int64_t> m_nextThreadsBefore;
    // Last: destroyed first.
    TaskOwner m_tasks{"Bitchat private threads closed"};
};

}  // namespace ulvox
