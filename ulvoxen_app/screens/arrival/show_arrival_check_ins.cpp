/*
 * Connects the arrival controllers to the service graph and shows them, one as a page and one as a
 * dialog. Two source classes forward the controllers' reads and operations to the sender, the
 * inbox and some optional services. The show functions check that the services and the UI root
 * exist, build a controller with its source and ports, and wait until its page or dialog closes.
 * The ports reach the UI through weak pointers, so an open screen does not keep it alive. The
 * page's create port leads back here to open the creation dialog.
 */
#include "ulvoxen_app/screens/arrival/show_arrival_check_ins.h"

#include <utility>

#include <QPointer>
#include <QPropertyNotifier>
#include <QUrl>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/safety/arrival/arrival_sender_service.h"
#include "ulvoxen_app/safety/arrival_watch/arrival_inbox_service.h"
#include "ulvoxen_app/safety/arrival_watch/arrival_runtime.h"
#include "ulvoxen_app/screens/arrival/arrival_check_ins_controller.h"
#include "ulvoxen_app/screens/arrival/arrival_creation_controller.h"
#include "ulvoxen_app/screens/kit/alert_dialog.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/screens/safety/sos_dialog_flow.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/message_history.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {

namespace {

// Turns a service that is not registered into null, which the sources below test before each use.
template <typename T>
std::shared_ptr<T> readIf(AppServices& services) {
    return services.contains<T>() ? services.read<T>() : nullptr;
}

// Without a transport there are simply no groups, so callers need no null check of their own.
std::vector<std::shared_ptr<const PrivateGroup>> groupsOf(const std::shared_ptr<transport::TransportService>& transport) {
    if (!transport) return {};
    return transport->groupEngine().groups();
}

// Holds the services by shared pointer, so they live at least as long as this source. The sender
// and inbox are required; runtime, transport and database may be null.
class GraphCheckInsSource final : public ArrivalCheckInsSource {
public:
    // The sender and inbox are read without a contains test, so arrivalCheckInsAvailable must have
    // been true first, as showArrivalCheckInsScreen makes sure.
    explicit GraphCheckInsSource(AppServices& services)
        : m_sender(services.read<arrival::ArrivalSenderService>()),
          m_inbox(services.read<arrival::ArrivalInboxService>()),
          m_runtime(readIf<arrival::ArrivalRuntime>(services)),
          m_transport(readIf<transport::TransportService>(services)),
          m_database(readIf<DatabaseService>(services)) {}

    // Copies every cell into one plain value, so the caller works on a snapshot that later changes
    // to the cells do not touch.
    ArrivalCheckInsFacts facts() const override {
        ArrivalCheckInsFacts facts;
        facts.plan = m_sender->currentPlan().value();
        facts.deliveries = m_sender->deliveries().value();
        facts.senderBusy = m_sender->busy().value();
        facts.senderWorkFailed = m_sender->workFailed().value();
        facts.senderUnreadable = m_sender->unreadableRecords().value();
        for (const auto& arrival : m_inbox->arrivals().value()) {
            facts.received.push_back({arrival.id, arrival.origin, arrival.watch});
        }
        facts.alarmFailures = m_inbox->alarmFailures().value();
        facts.inboxWorkFailed = m_inbox->workFailed().value();
        facts.inboxUnreadable = m_inbox->unreadableRecords().value();
        facts.groups = groupsOf(m_transport);
        return facts;
    }
    // Without a transport there is no protocol clock to ask, and a default-constructed time is
    // returned.
    ProtocolTime now() const override { return m_transport ? m_transport->now() : ProtocolTime{}; }
    QDateTime localNow() const override { return QDateTime::currentDateTime(); }
    std::optional<ArrivalDeliveryIssue> targetIssue(const PrivateTarget& target) const override {
        return m_sender->targetIssue(target);
    }
    // Each notifier unsubscribes when it is destroyed. The vector is returned as shared_ptr<void>,
    // which still runs the vector's own destructor, so dropping the last reference ends all
    // subscriptions together. Adding a notifier does not call it, so the caller does its own first
    // read. A new cell read in facts needs its own entry here.
    std::shared_ptr<void> watch(std::function<void()> changed) override {
        auto notifiers = std::make_shared<std::vector<QPropertyNotifier>>();
        notifiers->push_back(m_sender->currentPlan().addNotifier(changed));
        notifiers->push_back(m_sender->deliveries().addNotifier(changed));
        notifiers->push_back(m_sender->busy().addNotifier(changed));
        notifiers->push_back(m_sender->workFailed().addNotifier(changed));
        notifiers->push_back(m_sender->unreadableRecords().addNotifier(changed));
        notifiers->push_back(m_inbox->arrivals().addNotifier(changed));
        notifiers->push_back(m_inbox->alarmFailures().addNotifier(changed));
        notifiers->push_back(m_inbox->workFailed().addNotifier(changed));
        notifiers->push_back(m_inbox->unreadableRecords().addNotifier(changed));
        return notifiers;
    }
    // No database and no message from the author give the same empty answer.
    QCoro::Task<std::optional<QDateTime>> latestReceivedAt(std::string author) override {
        // The local copy keeps the database alive across the await, even if this source is
        // destroyed meanwhile; the history is built on a reference to it.
        const auto database = m_database;
        if (!database) co_return std::nullopt;
        MessageHistory history(*database);
        const std::optional<MessageTime> at = co_await history.latestReceivedAt(std::move(author));
        if (!at) co_return std::nullopt;
        // QDateTime counts in milliseconds, so any finer part is cut off, not rounded: 1,999
        // microseconds become 1 ms.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count();
        co_return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
    }

    QCoro::Task<void> refresh() override {
        // Without a runtime the refresh completes at once and is not an error.
        if (!m_runtime) co_return;
        co_await m_runtime->refresh();
    }
    // Here and in the operations below, a failure in the service comes out of the co_await and
    // reaches the caller.
    QCoro::Task<void> finish(ArrivalState state, TextFor textFor) override {
        co_await m_sender->finish(state, std::move(textFor));
    }
    QCoro::Task<void> extend(std::chrono::microseconds duration, TextFor textFor) override {
        co_await m_sender->extend(duration, std::move(textFor));
    }
    QCoro::Task<void> retry(std::string token) override { co_await m_sender->retry(std::move(token)); }
    QCoro::Task<void> abandon(std::string token) override { co_await m_sender->abandon(std::move(token)); }
    QCoro::Task<void> remove(std::string id) override { co_await m_inbox->remove(std::move(id)); }

private:
    std::shared_ptr<arrival::ArrivalSenderService> m_sender;
    std::shared_ptr<arrival::ArrivalInboxService> m_inbox;
    std::shared_ptr<arrival::ArrivalRuntime> m_runtime;
    std::shared_ptr<transport::TransportService> m_transport;
    std::shared_ptr<DatabaseService> m_database;
};

// The creation dialog's view of the graph. The sender is required; the answers that need the
// transport or the access service fall back to a default when it is absent.
class GraphCreationSource final : public ArrivalCreationSource {
public:
    explicit GraphCreationSource(AppServices& services)
        : m_sender(services.read<arrival::ArrivalSenderService>()),
          m_transport(readIf<transport::TransportService>(services)),
          m_access(readIf<ContactAccessService>(services)) {}

    std::vector<PrivateTarget> availableTargets() const override { return m_sender->availableTargets(); }
    // Without an access service nothing counts as restricted, so an empty target list is explained
    // by the plain "no recipients" text.
    bool restricted() const override { return m_access && m_access->restricted.value(); }
    std::optional<ArrivalDeliveryIssue> targetIssue(const PrivateTarget& target) const override {
        return m_sender->targetIssue(target);
    }
    // Without a transport no identity counts as verified, which makes the review show its consent
    // warning.
    bool hasVerifiedIdentity(const std::string& contactId) const override {
        return m_transport && m_transport->contactBook().hasVerifiedIdentity(contactId);
    }
    // Walks members, so the names keep that order, and keeps those whose id is also in joined:
    // members A, B, C with A and C joined give A, C. An unknown group id gives an empty list.
    std::vector<std::string> joinedMemberNames(const std::string& groupId) const override {
        std::vector<std::string> names;
        for (const auto& group : groupsOf(m_transport)) {
            if (!group || group->id() != groupId) continue;
            for (const PeerProfile& member : group->members()) {
                if (std::find(group->joined.begin(), group->joined.end(), member.id) != group->joined.end()) {
                    names.push_back(member.name);
                }
            }
        }
        return names;
    }
    std::shared_ptr<void> watch(std::function<void()> changed) override {
        auto notifiers = std::make_shared<std::vector<QPropertyNotifier>>();
        // The access service is optional, so its cell is watched only when the service exists.
        if (m_access) notifiers->push_back(m_access->restricted.addNotifier(changed));
        // A plan started or finished elsewhere changes whom the sender offers.
        notifiers->push_back(m_sender->currentPlan().addNotifier(changed));
        return notifiers;
    }
    QCoro::Task<void> create(std::chrono::microseconds duration, std::string note, std::vector<PrivateTarget> targets,
                             TextFor textFor) override {
        co_await m_sender->create(duration, std::move(note), std::move(targets), std::move(textFor));
    }

private:
    std::shared_ptr<arrival::ArrivalSenderService> m_sender;
    std::shared_ptr<transport::TransportService> m_transport;
    std::shared_ptr<ContactAccessService> m_access;
};

// Decided at compile time. With protection on, it makes the controller show the fall line on a
// mobile device and the note in the rules elsewhere.
bool mobileDevice() {
#if defined(Q_OS_ANDROID) || defined(Q_OS_IOS)
    return true;
#else
    return false;
#endif
}

// The parameters are taken by value because the coroutine's frame must own them: the lambda that
// calls it returns at the first suspension, and references to its locals would dangle.
QCoro::Task<bool> confirmOn(std::weak_ptr<AppUi> weakUi, AppLocalizations texts, QString text) {
    // The strong pointer stays in the frame until the answer comes, so the UI outlives the open
    // dialog. If the UI is already gone, the answer is no.
    const auto ui = weakUi.lock();
    if (!ui) co_return false;
    std::vector<AlertAction> actions{{QStringLiteral("cancel"), texts.cancel()},
                                     {QStringLiteral("confirm"), texts.confirm(), QStringLiteral("filled")}};
    auto asking = showAlertDialogBox(*ui, texts.arrivalTitle(), std::move(text), std::move(actions));
    const std::optional<QString> choice = co_await asking;
    // An empty choice does not equal "confirm", so a dialog closed without an answer counts as no.
    co_return choice == QStringLiteral("confirm");
}

// Takes its parameters by value and locks the UI for the same reasons as confirmOn. The controller
// behind it creates the check-in when this answers true.
QCoro::Task<bool> reviewOn(std::weak_ptr<AppUi> weakUi, AppLocalizations texts, ArrivalReview review) {
    const auto ui = weakUi.lock();
    if (!ui) co_return false;
    const QVariantMap shown{
        {QStringLiteral("texts"),
         QVariantMap{{QStringLiteral("title"), texts.arrivalPreview()},
                     {QStringLiteral("requirements"), texts.arrivalRequirements()},
                     {QStringLiteral("mayBeLate"), texts.arrivalMayBeLate()},
                     {QStringLiteral("noRescue"), texts.arrivalNoRescue()},
                     {QStringLiteral("consentWarning"), texts.arrivalConsentWarning()},
                     {QStringLiteral("cancel"), texts.cancel()},
                     {QStringLiteral("send"), texts.arrivalSend()}}},
        {QStringLiteral("duration"), review.duration},
        {QStringLiteral("note"), review.note},
        {QStringLiteral("targets"), review.targets},
        {QStringLiteral("consentWarning"), review.consentWarning},
    };
    auto showing = ui->showDialog(QUrl(QString::fromLatin1(kArrivalReviewDialogUrl)), shown);
    const std::optional<QVariant> answer = co_await showing;
    // Only the answer "send" is consent; no answer or any other one is a refusal.
    co_return answer && answer->toString() == QStringLiteral("send");
}

}  // namespace

// Names the two services that GraphCheckInsSource cannot do without; the optional ones do not
// count here.
bool arrivalCheckInsAvailable(AppServices& services) {
    return services.contains<arrival::ArrivalSenderService>() && services.contains<arrival::ArrivalInboxService>();
}

// Needs the sender but not the inbox, so it asks for less than the check-ins page does.
QCoro::Task<void> showArrivalCreation(AppServices& services) {
    if (!services.contains<AppUi>() || !services.contains<arrival::ArrivalSenderService>()) co_return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) co_return;
    const AppLocalizations texts = graphTexts(services);
    // The dialog's controller keeps the review port, so a strong pointer in it could tie the UI to
    // its own dialog and keep both alive.
    const std::weak_ptr<AppUi> weakUi = ui;
    auto controller = std::make_unique<ArrivalCreationController>(
        std::make_shared<GraphCreationSource>(services),
        [weakUi, texts](ArrivalReview review) { return reviewOn(weakUi, texts, std::move(review)); }, texts);
    // The controller is handed over as a plain QObject, whose virtual destructor lets the new
    // owner delete it correctly.
    auto showing = showControlledDialog(*ui, QUrl(QString::fromLatin1(kArrivalCreationDialogUrl)),
                                        std::unique_ptr<QObject>(controller.release()));
    co_await showing;
}

// Runs for as long as the page is open. Controller, ports and connections are set up before the
// await, and the services must outlive the page, since the create port keeps a bare pointer to
// them.
QCoro::Task<void> showArrivalCheckInsScreen(AppServices& services, bool protection) {
    if (!services.contains<AppUi>() || !arrivalCheckInsAvailable(services)) co_return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) co_return;
    const std::weak_ptr<AppUi> weakUi = ui;
    const AppLocalizations texts = graphTexts(services);
    Navigator& navigator = screensRootOf(*ui).navigator();
    // Turns null when the navigator is destroyed, so callbacks that run later can tell.
    const QPointer<Navigator> guarded(&navigator);
    ArrivalCheckInsPorts ports;
    ports.confirm = [weakUi, texts](QString text) { return confirmOn(weakUi, texts, std::move(text)); };
    ports.message = [weakUi](const QString& text) {
        if (const auto held = weakUi.lock()) held->message(std::string(), text.toStdString());
    };
    // Starts the creation dialog as a screen of its own and returns at once, so the page does not
    // wait for it.
    ports.create = [graph = &services, guarded] {
        if (!guarded) return;
        guarded->startScreen([graph] { return showArrivalCreation(*graph); }, "arrival creation");
    };
    // Shared because the controller keeps just a reference to the factory. QObject emits destroyed
    // after the controller's own members, its timer among them, are gone, so the lambda connected
    // below holds the factory long enough.
    auto timers = std::make_shared<SystemTimerFactory>();
    auto controller = std::make_unique<ArrivalCheckInsController>(std::make_shared<GraphCheckInsSource>(services),
                                                                  std::move(ports), *timers, texts, protection,
                                                                  mobileDevice());
    ArrivalCheckInsController* raw = controller.get();
    // The timer factory lives as long as the controller, which the view may keep.
    QObject::connect(raw, &QObject::destroyed, [timers] {});
    // With raw as the context object, the connection ends with the controller and the lambda
    // cannot run on a deleted one.
    QObject::connect(&ui->lifecycle(), &AppLifecycleBinding::stateChanged, raw, [raw, weakUi] {
        const auto held = weakUi.lock();
        if (!held) return;
        // The state is read anew from the binding; while it has none, the controller is left as it
        // is.
        if (const auto now = held->lifecycle().state()) raw->setLifecycle(*now);
    });
    // The page receives the controller as a bare pointer, while the unique_ptr here still owns it.
    const auto pushed = navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kArrivalCheckInsPageUrl)),
                                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(raw)}});
    // If no page was pushed, leaving here destroys the controller, and its connections go with it.
    if (!pushed) co_return;
    // The id names this very route, so a close request removes this page even when another one
    // lies on top.
    const auto route = pushed->id;
    QObject::connect(raw, &ArrivalCheckInsController::closeRequested, &navigator, [guarded, route] {
        if (guarded) guarded->popRoute(route);
    });
    // Ends when the route closes, however that happens, not just through closeRequested.
    auto closing = navigator.routeClosed(*pushed, controller);
    co_await closing;
}

// The entry for callers that cannot await. It repeats the checks of the coroutine because it needs
// the UI root to find the navigator that will run it.
void showArrivalCheckIns(AppServices& services, bool protection) {
    if (!services.contains<AppUi>() || !arrivalCheckInsAvailable(services)) return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) return;
    screensRootOf(*ui).navigator().startScreen(
        [graph = &services, protection] { return showArrivalCheckInsScreen(*graph, protection); }, "arrival check-ins");
}

}  // namespace ulvox
