#include "ulvoxen_app/screens/sharing/app_invitation_page_controller.h"

#include <exception>
#include <utility>

#include <QClipboard>
#include <QCoreApplication>
#include <QCoroTask>
#include <QGuiApplication>
#include <QPointer>
#include <QUrl>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/lan/lan_invitation_host.h"
#include "ulvoxen_app/app/navigator.h"
#include "ulvoxen_app/app/screens_root.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/feature/app_sharing_content.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvoxen_app/utils/qr/portable_qr.h"

namespace ulvox {

AppInvitationPagePort::~AppInvitationPagePort() = default;

namespace {

// The page's port over the transport service's invitation entries.
class TransportInvitationPort final : public AppInvitationPagePort {
public:
    explicit TransportInvitationPort(std::shared_ptr<transport::TransportService> service)
        : m_service(std::move(service)) {}

    QCoro::Task<Run> share(std::shared_ptr<AppSharingContent> content, Created created,
                           std::function<bool()> current) override {
        return m_service->appInvitations().openAppInvitation(std::move(content), std::nullopt, nullptr,
                                                             std::move(created), std::move(current));
    }
    QCoro::Task<Run> join(AppInvitationQr link, Created created, std::function<bool()> current) override {
        return m_service->appInvitations().joinAppInvitation(std::move(link), std::move(created),
                                                             std::move(current));
    }
    QCoro::Task<std::vector<std::string>> links(Run operation) override {
        const auto started = operation->start();
        const transport::AppInvitationResult result = co_await started;
        const auto* host = std::get_if<std::shared_ptr<LanInvitationHost>>(&result);
        if (host == nullptr || !*host) co_return std::vector<std::string>();
        m_hosted = operation;
        m_host = *host;
        auto listing = (*host)->addresses();
        co_return co_await listing;
    }
    bool live(const Run& operation) override {
        if (!operation || !operation->current()) return false;
        if (m_hosted.lock() != operation) return true;
        const auto host = m_host.lock();
        return host && host->current();
    }
    std::optional<PeerProfile> contact(const Run& operation) override {
        return m_service->appInvitations().appInvitationContact(operation);
    }
    std::vector<std::pair<std::string, std::string>> requests(const Run& operation) override {
        std::vector<std::pair<std::string, std::string>> shown;
        for (const auto& request : m_service->appInvitations().appInvitationRequests(operation)) {
            shown.emplace_back(request->name(), request->code());
        }
        return shown;
    }
    void copy(const QString& text) override {
        if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
    }

private:
    std::shared_ptr<transport::TransportService> m_service;
    std::weak_ptr<transport::AppInvitationRun> m_hosted;
    std::weak_ptr<LanInvitationHost> m_host;
};

}  // namespace

AppInvitationPageController::AppInvitationPageController(std::shared_ptr<AppInvitationPagePort> port,
                                                         AppLocalizations texts, QObject* parent)
    : QObject(parent), m_port(std::move(port)), m_texts(std::move(texts)) {}

AppInvitationPageController::~AppInvitationPageController() {
    m_alive.reset();
    // The scan's worker holds its own copy of the picture; it is told to stop.
    if (m_scan) (void)m_scan->cancel();
    m_tasks.cancel();
}

// --- what shows -------------------------------------------------------------------------

QString AppInvitationPageController::title() const {
    return m_reading ? m_texts.appInviteRead() : m_texts.appInviteTitle();
}

std::optional<AppInvitationQr> AppInvitationPageController::parsedLink() const {
    const QString trimmed = m_linkText.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    try {
        return AppInvitationQr::parse(trimmed.toStdString());
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

QString AppInvitationPageController::errorText() const {
    if (m_invalid || (m_reading && !m_linkText.trimmed().isEmpty() && !parsedLink())) {
        return m_texts.appInviteInvalid();
    }
    if (m_failed) return m_texts.connectionFailed();
    return QString();
}

bool AppInvitationPageController::showsQr() const {
    return !m_reading && m_ownLink.has_value() && m_operation && m_port->live(m_operation);
}

QString AppInvitationPageController::qrText() const {
    return m_ownLink ? QString::fromStdString(m_ownLink->encode()) : QString();
}

QString AppInvitationPageController::contactName() const {
    return m_contact ? QString::fromStdString(m_contact->name) : QString();
}

QStringList AppInvitationPageController::requestTexts() const {
    QStringList texts;
    for (const auto& [name, code] : m_requests) {
        texts.push_back(QString::fromStdString(name) + QStringLiteral(" · ") + QString::fromStdString(code));
    }
    return texts;
}

QVariantMap AppInvitationPageController::texts() const {
    return {{QStringLiteral("qrDescription"), m_texts.appInviteQrDescription()},
            {QStringLiteral("copy"), QCoreApplication::translate("QPlatformTheme", "Copy")},
            {QStringLiteral("read"), m_texts.appInviteRead()},
            {QStringLiteral("share"), m_texts.appInviteTitle()},
            {QStringLiteral("label"), m_texts.appInviteLabel()},
            {QStringLiteral("hint"), m_texts.appInviteHint()},
            {QStringLiteral("join"), m_texts.connectionJoin()},
            {QStringLiteral("readHint"), m_texts.appInviteReadHint(m_texts.connectionJoin())},
            {QStringLiteral("stopped"), m_texts.inPersonSearchStopped()},
            {QStringLiteral("shareHint"), m_texts.connectionShareHint()},
            {QStringLiteral("retry"), m_texts.retryAction()},
            {QStringLiteral("close"), m_texts.close()},
            {QStringLiteral("added"), m_texts.inPersonAdded()},
            {QStringLiteral("camera"), m_texts.cameraAction()},
            {QStringLiteral("gallery"), m_texts.galleryAction()},
            {QStringLiteral("back"), QCoreApplication::translate("QPlatformTheme", "Back")}};
}

void AppInvitationPageController::refresh() {
    m_contact = m_operation ? m_port->contact(m_operation) : std::nullopt;
    m_requests = m_operation ? m_port->requests(m_operation) : std::vector<std::pair<std::string, std::string>>();
    Q_EMIT changed();
}

void AppInvitationPageController::editLink(const QString& text) {
    m_linkText = text;
    m_invalid = false;
    Q_EMIT changed();
}

// --- tasks ------------------------------------------------------------------------------

std::function<bool()> AppInvitationPageController::stillWanted(int generation) {
    const std::weak_ptr<const int> alive = m_alive;
    return [this, alive, generation] { return !alive.expired() && wanted() && m_generation == generation; };
}

void AppInvitationPageController::runTask(Work work) {
    if (m_busy || !wanted()) return;
    m_busy = true;
    m_invalid = false;
    m_failed = false;
    m_notice.clear();
    Q_EMIT changed();
    SharedResult<void> done;
    m_task = done;
    m_tasks.start([this, work = std::move(work), done] { return runSteps(work, done); }, "app invitation page task");
}

QCoro::Task<void> AppInvitationPageController::runSteps(Work work, SharedResult<void> done) {
    const std::weak_ptr<const int> alive = m_alive;
    try {
        auto running = work();
        co_await running;
    } catch (const std::exception& error) {
        qCDebug(lcAsync) << "app invitation page task failed:" << error.what();
        if (!alive.expired() && !m_closed) m_failed = true;
    }
    if (!alive.expired()) {
        if (!m_closed) m_busy = false;
        refresh();
    }
    done.complete();
}

void AppInvitationPageController::share() {
    runTask([this] { return shareSteps(); });
}

QCoro::Task<void> AppInvitationPageController::shareSteps() {
    const int generation = ++m_generation;
    auto retiring = retireOperation();
    co_await retiring;
    if (!wanted() || generation != m_generation) co_return;
    m_reading = false;
    Q_EMIT changed();
    auto hosting = openShareHost(generation);
    co_await hosting;
}

QCoro::Task<void> AppInvitationPageController::openShareHost(int generation) {
    // This build has no package or browser client to hand out.
    auto content = std::make_shared<NoAppSharingContent>();
    m_content = content;
    const std::weak_ptr<const int> alive = m_alive;
    auto sharing = m_port->share(
        content, [this, alive](const AppInvitationPagePort::Run& created) {
            if (!alive.expired()) m_operation = created;
        },
        stillWanted(generation));
    const AppInvitationPagePort::Run operation = co_await sharing;
    auto listing = m_port->links(operation);
    const std::vector<std::string> links = co_await listing;
    if (alive.expired()) co_return;
    if (wanted() && generation == m_generation && m_port->live(operation)) {
        if (links.empty()) {
            auto retiring = retireOperation();
            co_await retiring;
            throw StateError(kLocalNetworkAddressUnavailable);
        }
        m_ownLink = AppInvitationQr::parse(links.front());
        Q_EMIT changed();
        co_return;
    }
    const auto closing = operation->close();
    co_await closing;
    if (!alive.expired() && m_operation == operation) m_operation.reset();
}

void AppInvitationPageController::read() {
    runTask([this] { return readSteps(); });
}

QCoro::Task<void> AppInvitationPageController::readSteps() {
    ++m_generation;
    auto retiring = retireOperation();
    co_await retiring;
    if (!wanted()) co_return;
    m_reading = true;
    Q_EMIT changed();
}

void AppInvitationPageController::join() {
    if (!parsedLink()) {
        m_invalid = true;
        Q_EMIT changed();
        return;
    }
    runTask([this] { return joinSteps(); });
}

QCoro::Task<void> AppInvitationPageController::joinSteps() {
    const auto link = parsedLink();
    if (!link) {
        m_invalid = true;
        co_return;
    }
    const int generation = ++m_generation;
    auto retiring = retireOperation();
    co_await retiring;
    if (!wanted() || generation != m_generation) co_return;
    const std::weak_ptr<const int> alive = m_alive;
    auto joining = m_port->join(
        *link, [this, alive](const AppInvitationPagePort::Run& created) {
            if (!alive.expired()) m_operation = created;
        },
        stillWanted(generation));
    co_await joining;
}

void AppInvitationPageController::setPictureReader(InvitationPictureReader reader) {
    m_pictures = std::move(reader);
    Q_EMIT changed();
}

void AppInvitationPageController::readPicture(InvitationPictureSource source) {
    if (!readsPictures()) return;
    runTask([this, source] { return pictureSteps(source); });
}

QCoro::Task<void> AppInvitationPageController::pictureSteps(InvitationPictureSource source) {
    const int generation = ++m_generation;
    auto retiring = retireOperation();
    co_await retiring;
    const std::weak_ptr<const int> alive = m_alive;
    const auto current = [this, alive, generation] { return !alive.expired() && wanted() && m_generation == generation; };
    if (!current()) co_return;
    auto picking = m_pictures.pick(source);
    const std::optional<QString> path = co_await picking;
    // Cancelled, or no camera: nothing to say.
    if (!path || !current()) co_return;
    std::shared_ptr<QrDecodeJob> scan = m_pictures.scan(*path);
    m_scan = scan;
    std::optional<std::string> decoded;
    std::exception_ptr failure;
    try {
        const SharedResult<std::optional<std::string>> result = scan->result();
        decoded = co_await result;
    } catch (...) {
        failure = std::current_exception();
    }
    auto cancelling = scan->cancel();
    co_await cancelling;
    if (alive.expired()) co_return;
    if (m_scan == scan) m_scan.reset();
    if (failure) std::rethrow_exception(failure);
    if (!current()) co_return;
    try {
        if (!decoded || decoded->empty()) throw FormatError("No invitation QR");
        const AppInvitationQr link = AppInvitationQr::parse(*decoded);
        m_linkText = QString::fromStdString(link.encode());
    } catch (const FormatError&) {
        m_invalid = true;
    }
    Q_EMIT changed();
}

void AppInvitationPageController::copy() {
    if (!m_ownLink || !m_operation || !m_port->live(m_operation)) return;
    runTask([this]() -> QCoro::Task<void> {
        if (!m_ownLink || !m_operation || !m_port->live(m_operation)) co_return;
        m_port->copy(QString::fromStdString(m_ownLink->encode()));
        if (wanted() && m_port->live(m_operation)) m_notice = m_texts.appInviteCopied();
        co_return;
    });
}

QCoro::Task<void> AppInvitationPageController::retireOperation() {
    const auto operation = m_operation;
    const auto content = m_content;
    if (content) content->retire();
    m_ownLink.reset();
    const std::weak_ptr<const int> alive = m_alive;
    std::exception_ptr failure;
    try {
        if (operation) {
            const auto closing = operation->close();
            co_await closing;
        }
        if (content) {
            auto closing = content->close();
            co_await closing;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // A run whose close failed is not closed again: its close answers the
    // same failure every time, and a new attempt must be able to succeed.
    if (!alive.expired()) {
        if (m_operation == operation) m_operation.reset();
        if (m_content == content) m_content.reset();
        m_contact.reset();
        m_requests.clear();
    }
    if (failure) std::rethrow_exception(failure);
}

// --- closing and leaving ----------------------------------------------------------------

SharedResult<void> AppInvitationPageController::close() {
    if (m_close) return *m_close;
    m_closed = true;
    ++m_generation;
    Q_EMIT changed();
    SharedResult<void> result;
    m_close = result;
    const int attempt = ++m_closeAttempt;
    const std::weak_ptr<const int> alive = m_alive;
    m_tasks.start(
        [this, result, attempt, alive]() -> QCoro::Task<void> {
            try {
                auto closing = closeSteps();
                co_await closing;
            } catch (...) {
                // A later close tries again.
                if (!alive.expired() && m_closeAttempt == attempt) m_close.reset();
                result.fail(std::current_exception());
                co_return;
            }
            result.complete();
        },
        "app invitation page close");
    return result;
}

QCoro::Task<void> AppInvitationPageController::closeSteps() {
    const std::weak_ptr<const int> alive = m_alive;
    std::exception_ptr first;
    try {
        auto retiring = retireOperation();
        co_await retiring;
    } catch (...) {
        first = std::current_exception();
    }
    if (!alive.expired() && m_scan) {
        auto cancelling = m_scan->cancel();
        co_await cancelling;
    }
    if (!alive.expired() && m_task) {
        const SharedResult<void> task = *m_task;
        co_await task;
    }
    if (!alive.expired()) {
        try {
            auto retiring = retireOperation();
            co_await retiring;
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

void AppInvitationPageController::leave() {
    if (m_leaving) return;
    m_leaving = true;
    m_tasks.start([this] { return leaveSteps(); }, "app invitation page leave");
}

QCoro::Task<void> AppInvitationPageController::leaveSteps() {
    const std::weak_ptr<const int> alive = m_alive;
    try {
        const auto closing = close();
        co_await closing;
    } catch (const std::exception& error) {
        if (alive.expired()) co_return;
        qCWarning(lcAsync) << "app invitation page could not close:" << error.what();
        m_busy = false;
        m_failed = true;
        m_closed = false;
        m_leaving = false;
        Q_EMIT changed();
        co_return;
    }
    if (!alive.expired()) Q_EMIT leaveRequested();
}

void AppInvitationPageController::setCovered(bool covered) {
    m_covered = covered;
    if (covered && !m_closed) {
        m_tasks.start(
            [this]() -> QCoro::Task<void> {
                try {
                    const auto closing = close();
                    co_await closing;
                } catch (const std::exception& error) {
                    qCDebug(lcAsync) << "covered app invitation page did not close:" << error.what();
                }
            },
            "covered app invitation page close");
    }
}

// --- the page in the running application ------------------------------------------------

QCoro::Task<void> showAppInvitationPage(Navigator& navigator, std::unique_ptr<AppInvitationPageController> controller) {
    AppInvitationPageController* raw = controller.get();
    const QPointer<Navigator> guarded(&navigator);
    const auto pushed = navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kAppInvitationPageUrl)),
                                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(raw)}});
    if (!pushed) co_return;
    const auto route = pushed->id;
    QObject::connect(raw, &AppInvitationPageController::leaveRequested, &navigator, [guarded, route] {
        if (guarded) guarded->popRoute(route);
    });
    QObject::connect(&navigator, &Navigator::coveredChanged, raw, [raw, route](quint64 id, bool covered) {
        if (id == route) raw->setCovered(covered);
    });
    // The page's work ends before the controller goes with its page; the
    // navigator going ends both waits at once, and the controller goes
    // after the page's items.
    std::exception_ptr cancelled;
    try {
        auto popped = navigator.routeClosed(*pushed);
        co_await popped;
        const auto closing = raw->close();
        auto ended = closing.wait(navigator.screensToken());
        co_await ended;
    } catch (const OperationCancelled&) {
        cancelled = std::current_exception();
    } catch (const std::exception& error) {
        qCWarning(lcAsync) << "app invitation page did not close:" << error.what();
    }
    if (cancelled) {
        controller.release()->deleteLater();
        std::rethrow_exception(cancelled);
    }
    Navigator::leaveToView(*pushed, controller);
}

namespace {

QCoro::Task<void> showTransportInvitationPage(AppServices* services) {
    if (!services->contains<AppUi>() || !services->contains<transport::TransportService>()) co_return;
    const auto ui = services->read<AppUi>();
    if (!ui->root()) co_return;
    const auto service = services->read<transport::TransportService>();
    auto controller = std::make_unique<AppInvitationPageController>(
        std::make_shared<TransportInvitationPort>(service), graphTexts(*services));
    AppInvitationPageController* raw = controller.get();
    auto& direct = service->directSessions();
    QObject::connect(&direct, &transport::TransportDirectSessions::contactRevisionChanged, raw,
                     [raw] { raw->refresh(); });
    QObject::connect(&direct, &transport::TransportDirectSessions::connectionRequestsChanged, raw,
                     [raw] { raw->refresh(); });
    auto showing = showAppInvitationPage(screensRootOf(*ui).navigator(), std::move(controller));
    co_await showing;
}

}  // namespace

void openAppInvitationPage(AppServices& services) {
    if (!services.contains<AppUi>()) return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) return;
    screensRootOf(*ui).navigator().startScreen([graph = &services] { return showTransportInvitationPage(graph); },
                                               "app invitation page");
}

}  // namespace ulvox
