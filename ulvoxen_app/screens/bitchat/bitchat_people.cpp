/*
 * Feeds a QML list of Bitchat people from a source port, by default an adapter over the discovery
 * runtime. No list or flag from the source is cached: each change signal is passed on as
 * changed(), and the getters then ask the source again. Showing and acting have separate gates:
 * shown() needs a current, eligible source, while opening a person or retrying also needs
 * surface(), the page being in front with focus. attach() must run before anything is shown, and
 * componentComplete() does it unless a caller already has.
 */
#include "ulvoxen_app/screens/bitchat/bitchat_people.h"

#include <utility>

#include <QCoroTask>
#include <QVariantMap>

#include "ulvox_async/async_errors.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_discovery_runtime.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/foreground_gate.h"
#include "ulvoxen_app/screens/bitchat/bitchat_private_page_screen.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/kit/haptic_feedback.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"

namespace ulvox {
namespace {

// Shares ownership of the runtime, so the runtime stays valid as long as this source does, even
// once closed; current() and people() test for the closed state.
class RuntimePeopleSource final : public BitchatPeopleSource {
public:
    RuntimePeopleSource(AppServices& services, std::shared_ptr<bitchat::BitchatDiscoveryRuntime> runtime)
        : m_services(services), m_runtime(std::move(runtime)) {
        connect(m_runtime.get(), &AppLifecycle::changed, this, &BitchatPeopleSource::changed);
        // The mode is listened to separately because eligible() and mayRead() depend on it.
        // Without a mode both answer false.
        if (m_runtime->mode()) {
            connect(&m_runtime->mode()->notifier(), &AppLifecycle::changed, this, &BitchatPeopleSource::changed);
        }
    }
    bool current() override { return !m_runtime->isClosed() && m_runtime->current(); }
    bool eligible() override {
        const auto& mode = m_runtime->mode();
        return mode && mode->current() && mode->enabled();
    }
    bool mayRead() override {
        const auto& mode = m_runtime->mode();
        return mode && mode->current() && mode->canRead();
    }
    std::vector<bitchat::BitchatPerson> people() override {
        if (m_runtime->isClosed()) return {};
        return m_runtime->people();
    }
    bool failed() override { return m_runtime->failed(); }
    bool retrying() override { return m_runtime->retrying(); }
    SharedResult<void> retry() override { return m_runtime->retry(); }
    void open(const bitchat::BitchatPerson& person) override {
        if (!m_services.contains<AppUi>()) return;
        const std::shared_ptr<AppUi> ui = m_services.read<AppUi>();
        if (ui->root() == nullptr || !ui->root()->isMounted()) return;
        // The page runs on after this call, so the lambda takes the graph's address and a copy of
        // the config, not `this` or `person`, which may be gone by then. The graph itself has to
        // outlive the page.
        AppServices* services = &m_services;
        BitchatPrivatePageConfig config{person.peer, person.nickname, std::nullopt, std::nullopt};
        // The page outlives the line: the navigator owns its wait.
        screensRootOf(*ui).navigator().startScreen(
            [services, config]() { return showBitchatPrivatePage(*services, config); }, "Bitchat private page");
    }

private:
    AppServices& m_services;
    std::shared_ptr<bitchat::BitchatDiscoveryRuntime> m_runtime;
};

}  // namespace

// Null when the graph holds no discovery runtime; the state then has no source, and shown() and
// surface() stay false.
std::unique_ptr<BitchatPeopleSource> bitchatRuntimePeopleSource(AppServices& services) {
    if (!services.contains<bitchat::BitchatDiscoveryRuntime>()) return nullptr;
    return std::make_unique<RuntimePeopleSource>(services, services.read<bitchat::BitchatDiscoveryRuntime>());
}

BitchatPeopleState::BitchatPeopleState(QObject* parent) : QObject(parent) {}

BitchatPeopleState::~BitchatPeopleState() = default;

void BitchatPeopleState::componentComplete() {
    // An explicit attach() made before QML completes the item wins, so its source is not replaced
    // by the default one.
    if (m_attached) return;
    if (AppServices* services = AppGraph::of(this)) attach(*services);
}

// A null source, lifecycle or haptics selects the application's own, so a caller can replace each
// one separately.
void BitchatPeopleState::attach(AppServices& services, std::unique_ptr<BitchatPeopleSource> source,
                                AppLifecycleBinding* lifecycle, HapticFeedback* haptics) {
    m_attached = true;
    m_source = source ? std::move(source) : bitchatRuntimePeopleSource(services);
    m_texts = graphTexts(services);
    m_haptics = haptics != nullptr ? haptics : &HapticFeedback::shared();
    m_lifecycle = lifecycle != nullptr ? lifecycle : &AppLifecycleBinding::instance();
    connect(m_lifecycle, &AppLifecycleBinding::stateChanged, this, &BitchatPeopleState::changed);
    if (services.contains<AppUi>()) {
        std::shared_ptr<AppUi> ui = services.read<AppUi>();
        if (ui->hasContext()) {
            Navigator& navigator = screensRootOf(*ui).navigator();
            m_navigator = &navigator;
            // Remembers the route that is current now as the one this list belongs to; surface()
            // compares against it later. Attaching while another route is in front would tie the
            // list to that route. Without a UI context no route is kept and the comparison is
            // skipped.
            m_route = navigator.currentRoute();
            connect(&navigator, &Navigator::depthChanged, this, &BitchatPeopleState::changed);
        }
    }
    if (m_source) connect(m_source.get(), &BitchatPeopleSource::changed, this, &BitchatPeopleState::changed);
    Q_EMIT changed();
}

void BitchatPeopleState::setActive(bool active) {
    if (active == m_active) return;
    m_active = active;
    Q_EMIT changed();
}

void BitchatPeopleState::setListPeople(bool list) {
    if (list == m_listPeople) return;
    m_listPeople = list;
    Q_EMIT changed();
}

void BitchatPeopleState::setQuery(const QString& query) {
    if (query == m_query) return;
    m_query = query;
    Q_EMIT changed();
}

// Focus and route play no part here, so the list stays drawn while another page or window is in
// front.
bool BitchatPeopleState::shown() const { return m_source && m_source->current() && m_source->eligible(); }

bool BitchatPeopleState::failureShown() const { return shown() && m_source->failed(); }

QString BitchatPeopleState::failureText() const { return m_texts ? m_texts->connectionFailed() : QString(); }

// Empty until attach() has set the texts. During a retry the label changes to the working text,
// and retryEnabled() turns false with it.
QString BitchatPeopleState::retryText() const {
    if (!m_texts) return {};
    return m_source && m_source->retrying() ? m_texts->findingWorking() : m_texts->bleRetry();
}

// failureShown() comes first because it also proves that the source exists before it is used.
bool BitchatPeopleState::retryEnabled() const { return failureShown() && !m_source->retrying(); }

// Both sides are lowercased and the query may match anywhere: "Ann" finds "Joanna". An empty query
// keeps everyone.
std::vector<bitchat::BitchatPerson> BitchatPeopleState::listed() const {
    std::vector<bitchat::BitchatPerson> out;
    if (!shown() || !m_listPeople || !m_source->mayRead()) return out;
    const QString query = m_query.toLower();
    for (bitchat::BitchatPerson& person : m_source->people()) {
        if (!query.isEmpty() && !QString::fromStdString(person.nickname).toLower().contains(query)) continue;
        // people() answers by value, so moving out of its elements touches only this temporary
        // list, not the source's data.
        out.push_back(std::move(person));
    }
    return out;
}

QVariantList BitchatPeopleState::peopleLines() const {
    QVariantList out;
    for (const bitchat::BitchatPerson& person : listed()) {
        // The peer goes along with the nickname because openPerson() finds the person by it;
        // nicknames need not be unique.
        out.append(QVariantMap{{QStringLiteral("peer"), QString::fromStdString(person.peer)},
                               {QStringLiteral("nickname"), QString::fromStdString(person.nickname)}});
    }
    return out;
}

bool BitchatPeopleState::surface() const {
    if (!m_attached || !m_active || !m_source || !m_source->current()) return false;
    // A remembered route whose navigator is gone counts as not in front.
    if (m_route && (!m_navigator || m_navigator->currentRoute() != m_route)) return false;
    const std::optional<AppLifecycleState> state = m_lifecycle ? m_lifecycle->state() : std::nullopt;
    if (state && *state != AppLifecycleState::resumed) return false;
    return appHasForegroundFocus({}, true);
}

void BitchatPeopleState::openPerson(const QString& peer) {
    if (!surface() || !m_source->mayRead()) return;
    // Looked up again at the press, not taken from the drawn line: someone who has left or been
    // filtered out since then opens nothing.
    for (const bitchat::BitchatPerson& person : listed()) {
        if (QString::fromStdString(person.peer) == peer) {
            m_source->open(person);
            return;
        }
    }
}

void BitchatPeopleState::retryDiscovery() { const SharedResult<void> started = retry(); }

// A refused retry answers an already completed result, so callers can wait on it without a special
// case. A retry already running is refused through retryEnabled().
SharedResult<void> BitchatPeopleState::retry() {
    if (!surface() || !m_source->eligible() || !retryEnabled()) return SharedResult<void>::completed();
    // Started before the task, which only waits for the result and gives the feedback. The guarded
    // pointer covers the state being destroyed during that wait.
    const SharedResult<void> running = m_source->retry();
    const QPointer<BitchatPeopleState> self(this);
    return m_tasks.run(
        [self, running]() -> QCoro::Task<void> {
            try {
                co_await running;
                // Reached only when the retry ended without an exception, so a failed one gives no
                // click.
                if (self) self->m_haptics->selectionClick();
            } catch (const OperationCancelled&) {
                // Passed on so that the task ends as cancelled; the handler below would otherwise
                // turn it into a normal completion.
                throw;
            } catch (...) {
                // The notice follows the runtime's own failure report.
            }
        },
        "Bitchat discovery retry");
}

}  // namespace ulvox
