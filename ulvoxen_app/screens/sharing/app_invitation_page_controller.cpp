/*
 * Drives the page that shares the app through an invitation QR or joins another device's
 * invitation, from pushing its route to tearing it down. User actions pass through runTask, which
 * admits one at a time and turns an exception into the page's error text. Steps that open a run
 * first raise m_generation and retire the previous run and content, then check after waiting that
 * they have not been superseded. The port hides the transport service behind a small interface.
 * Leaving, being covered and the route ending all go through close(), whose callers share one
 * result while it is pending or done.
 */
#include "ulvoxen_app/screens/sharing/app_invitation_page_controller.h"
#include "ulvoxen_app/monitor/baby_monitor_runtime.h"

#include "ulvoxen_app/platform/offline_web_client.h"

#include <exception>
#include <utility>

#include <QClipboard>
#include <QCoreApplication>
#include <QLocale>
#include <QTimer>
#include <QCoroTask>
#include <QGuiApplication>
#include <QPointer>
#include <QUrl>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/lan/lan_invitation_host.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/software_notices.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/platform/offline_web_client.h"
#include "ulvoxen_app/screens/kit/haptic_feedback.h"
#include "ulvoxen_app/screens/messages/messages_controller.h"
#include "ulvoxen_app/screens/people/pairing_card_controller.h"
#include "ulvoxen_app/screens/sharing/app_sharing_web_content.h"
#include "ulvoxen_app/screens/sharing/quick_picture_picker.h"
#include "ulvoxen_app/talkie/talkie_room_controllers.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/app_invitations/app_sharing_content.h"
#include "ulvoxen_app/app_invitations/app_invitation_screens_ports.h"
#include "ulvoxen_app/utils/qr/portable_qr.h"

namespace ulvox {

AppInvitationPagePort::~AppInvitationPagePort() = default;

namespace {

// The page's port over the transport service's invitation entries.
class TransportInvitationPort final : public AppInvitationPagePort {
public:
    // Both pointers are taken by value and moved in, so the port holds its own share of the
    // service and of the UI for as long as it lives.
    TransportInvitationPort(std::shared_ptr<AppInvitationScreensTransport> service, std::shared_ptr<AppUi> ui)
        : m_service(std::move(service)), m_ui(std::move(ui)) {}

    QCoro::Task<Run> share(std::shared_ptr<AppSharingContent> content, Created created,
                           std::function<bool()> current) override {
        return m_service->appInvitations().openAppInvitation(std::move(content), std::nullopt, nullptr,
                                                             std::move(created), std::move(current));
    }
    QCoro::Task<Run> join(AppInvitationQr link, Created created, std::function<bool()> current) override {
        return m_service->appInvitations().joinAppInvitation(std::move(link), std::move(created),
                                                             std::move(current));
    }
    // Waits for the run's start result and asks its LAN host for addresses. A result that holds no
    // host gives an empty list, which openShareHost reports as a failure, and leaves m_hosted and
    // m_host as they were.
    QCoro::Task<std::vector<std::string>> links(Run operation) override {
        const auto started = operation->start();
        const transport::AppInvitationResult result = co_await started;
        const auto* host = std::get_if<std::shared_ptr<LanInvitationHost>>(&result);
        if (host == nullptr || !*host) co_return std::vector<std::string>();
        // The run and its host are remembered as a pair before the addresses are awaited, so
        // live() can already check the host for this run.
        m_hosted = operation;
        m_host = *host;
        auto listing = (*host)->addresses();
        co_return co_await listing;
    }
    bool live(const Run& operation) override {
        if (!operation || !operation->current()) return false;
        // A run whose host was not recorded here, such as one made by join(), is judged by its own
        // state alone. For the recorded run the host must also still exist and be current, so a
        // host that stops takes the QR off the page even while the run counts as current.
        if (m_hosted.lock() != operation) return true;
        const auto host = m_host.lock();
        return host && host->current();
    }
    std::optional<PeerProfile> contact(const Run& operation) override {
        return m_service->appInvitations().appInvitationContact(operation);
    }
    std::vector<std::shared_ptr<PeerConnectionRequest>> requests(const Run& operation) override {
        return m_service->appInvitations().appInvitationRequests(operation);
    }
    void copy(const QString& text) override {
        if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
    }
    void showShort(const QString& text) override {
        if (m_ui) m_ui->message(std::string(), text.toStdString());
    }

private:
    std::shared_ptr<AppInvitationScreensTransport> m_service;
    std::shared_ptr<AppUi> m_ui;
    // Weak on purpose: the port remembers which run owns which host without keeping either alive.
    // Once the run is gone lock() gives null, which cannot equal the non-null run passed to
    // live().
    std::weak_ptr<transport::AppInvitationRun> m_hosted;
    std::weak_ptr<LanInvitationHost> m_host;
};

}  // namespace

AppInvitationPageController::AppInvitationPageController(std::shared_ptr<AppInvitationPagePort> port,
                                                         AppLocalizations texts, QObject* parent)
    : QObject(parent), m_port(std::move(port)), m_texts(std::move(texts)) {
    // The maker copies the texts instead of capturing this, so it does not depend on the
    // controller's lifetime. setContentMaker can replace it.
    m_makeContent = [texts = m_texts] { return appInvitationContent(texts); };
}

AppInvitationPageController::~AppInvitationPageController() {
    // Must come first. The callbacks handed out hold a weak copy of this token and test it before
    // touching the controller, so one that fires while the scan and the tasks are being cancelled
    // does nothing.
    m_alive.reset();
    // The scan's worker holds its own copy of the picture; it is told to stop.
    if (m_scan) (void)m_scan->cancel();
    m_tasks.cancel();
}

// --- what shows -------------------------------------------------------------------------

QString AppInvitationPageController::title() const {
    return m_reading ? m_texts.appInviteRead() : m_texts.appInviteTitle();
}

// Returns nothing both for blank text and for text that does not parse; callers that must tell the
// two apart, like errorText, test for blank themselves. Exceptions other than FormatError pass
// through.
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
    // While reading, the text is judged as it is typed: a blank field shows no error, but
    // unparsable text shows the invalid message before join() is pressed. An invalid link takes
    // precedence over a failed connection when both hold.
    if (m_invalid || (m_reading && !m_linkText.trimmed().isEmpty() && !parsedLink())) {
        return m_texts.appInviteInvalid();
    }
    if (m_failed) return m_texts.connectionFailed();
    return QString();
}

bool AppInvitationPageController::showsQr() const {
    // A link alone is not enough. The run behind it must still be live, otherwise the page would
    // show a code that nobody answers.
    return !m_reading && m_ownLink.has_value() && m_operation && m_port->live(m_operation);
}

QString AppInvitationPageController::qrText() const {
    return m_ownLink ? QString::fromStdString(m_ownLink->encode()) : QString();
}

QString AppInvitationPageController::contactName() const {
    return m_contact ? QString::fromStdString(m_contact->name) : QString();
}

QVariantList AppInvitationPageController::requests() const {
    QVariantList shown;
    for (const auto& request : m_requests) {
        // Lookup is by the request's address. A null request, or one that has no scope, is still
        // listed, with a null scope for the view to handle.
        const auto scope = m_scopes.find(request.get());
        shown.push_back(QVariantMap{
            {QStringLiteral("request"), QVariant::fromValue(static_cast<QObject*>(request.get()))},
            {QStringLiteral("scope"),
             QVariant::fromValue(static_cast<QObject*>(scope != m_scopes.end() ? scope->second.get() : nullptr))}});
    }
    return shown;
}

// Matches the pairing scopes to the requests the run has now. A known request keeps its existing
// scope, so a refresh does not reset a card in use; a new one gets a fresh scope, and scopes of
// vanished requests are destroyed when the map is replaced at the end.
void AppInvitationPageController::rebuildRequests() {
    m_requests = m_operation ? m_port->requests(m_operation) : std::vector<std::shared_ptr<PeerConnectionRequest>>();
    std::map<const PeerConnectionRequest*, std::unique_ptr<PairingScope>> scopes;
    for (const auto& request : m_requests) {
        if (!request) continue;
        auto held = m_scopes.find(request.get());
        if (held != m_scopes.end()) {
            // The scope object is moved, not rebuilt, so pointers to it that requests() already
            // gave to the view stay valid.
            scopes.emplace(request.get(), std::move(held->second));
            continue;
        }
        // A card answers while the page is wanted and its run current; the
        // dialogs it opens are the page's own routes.
        const std::weak_ptr<const int> alive = m_alive;
        // Held weakly so a card does not prolong its run. The check also compares it with
        // m_operation, so a card left over from a replaced run stops answering even if that run is
        // still current by itself.
        const std::weak_ptr<transport::AppInvitationRun> run = m_operation;
        scopes.emplace(request.get(), std::make_unique<PairingScope>(
                                          [this, alive, run] {
                                              const auto held = run.lock();
                                              return !alive.expired() && wanted() && held && held == m_operation &&
                                                     held->current();
                                          },
                                          [this, alive](std::uint64_t route) {
                                              if (!alive.expired()) rememberRoute(route);
                                          }));
    }
    m_scopes = std::move(scopes);
}

// Rebuilds the fields shown about the shared content. Everything is cleared first, so each early
// return leaves blanks instead of details from earlier content; retireOperation relies on this to
// wipe the page once m_content is gone.
void AppInvitationPageController::readContent() {
    m_packageRows.clear();
    m_packageTitle.clear();
    m_packageTrust.clear();
    m_parentChecksum.clear();
    m_browserOffered = false;
    if (!m_content || !m_content->prepared()) return;
    // The browser offer and the parent page's checksum are read before the package is looked at,
    // so they show even when there is no package or its check fails.
    m_browserOffered = m_content->offlineClient();
    if (const auto checksum = m_content->parentReaderChecksum()) m_parentChecksum = QString::fromStdString(*checksum);
    const std::shared_ptr<AppSharingPackage> package = m_content->package();
    bool offered = false;
    try {
        offered = package && package->current();
    } catch (const std::exception& error) {
        // The package retired itself; its details go.
        qCWarning(lcAsync) << "the shared package's check failed:" << error.what();
    }
    if (!offered) return;
    const AppSharingPackageCopy copy = appSharingPackageCopy(m_texts, *package);
    const auto row = [](const std::string& label, const QString& value, bool ltr) {
        return QVariantMap{{QStringLiteral("label"), QString::fromStdString(label)},
                           {QStringLiteral("value"), value},
                           {QStringLiteral("ltr"), ltr}};
    };
    m_packageTitle = QString::fromStdString(copy.detailsTitle);
    m_packageTrust = QString::fromStdString(copy.trustHint);
    // The version row joins name and code, so name 2.1 with code 37 reads "2.1 (37)". Version and
    // hashes are marked left to right so they keep their order in a right-to-left language; the
    // size is localized text and is not. A SHA-256 of 32 bytes becomes 64 hex digits.
    m_packageRows = {row(copy.versionLabel,
                         QString::fromStdString(package->versionName()) + QStringLiteral(" (") +
                             QString::number(package->versionCode()) + u')',
                         true),
                     row(copy.sizeLabel, QString::fromStdString(copy.sizeText), false),
                     row(copy.checksumLabel, QString::fromStdString(hexEncode(package->sha256())), true),
                     row(copy.certificateLabel, QString::fromStdString(hexEncode(package->certificateSha256())), true)};
}

// Strings for the view, keyed by name. The read hint is given the join label so that it names the
// button as it is shown. Copy and Back are looked up in a Qt translation context, and translate()
// returns the English source text when no translation is installed.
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
            {QStringLiteral("parentTitle"), m_texts.babyMonitorBrowserTitle()},
            {QStringLiteral("checksum"), m_texts.appShareChecksum()},
            {QStringLiteral("browserHint"), m_texts.appShareBrowserHint()},
            {QStringLiteral("back"), QCoreApplication::translate("QPlatformTheme", "Back")}};
}

// Re-reads contact, requests and content from the current run, then signals once, so the view sees
// them change together. Runs at the end of a task and on the transport's change signals; without a
// run, contact and requests become empty.
void AppInvitationPageController::refresh() {
    m_contact = m_operation ? m_port->contact(m_operation) : std::nullopt;
    rebuildRequests();
    readContent();
    Q_EMIT changed();
}

void AppInvitationPageController::setContentMaker(std::function<std::shared_ptr<WebAppSharingContent>()> maker) {
    m_makeContent = std::move(maker);
}

// Editing withdraws the invalid mark left by an earlier join or picture. The failed mark stays
// until the next task starts, and in reading mode errorText judges the new text at once.
void AppInvitationPageController::editLink(const QString& text) {
    m_linkText = text;
    m_invalid = false;
    Q_EMIT changed();
}

// --- tasks ------------------------------------------------------------------------------

std::function<bool()> AppInvitationPageController::stillWanted(int generation) {
    // The result may be called after the controller is gone, so the token is tested first and
    // short-circuits before this is used. A raised m_generation makes it false for good: a check
    // made for generation 3 stays false once a later step has set 4.
    const std::weak_ptr<const int> alive = m_alive;
    return [this, alive, generation] { return !alive.expired() && wanted() && m_generation == generation; };
}

void AppInvitationPageController::runTask(Work work) {
    // A second action while one is running is dropped, not queued, so steps started here do not
    // overlap on m_operation and m_content.
    if (m_busy || !wanted()) return;
    m_busy = true;
    m_invalid = false;
    m_failed = false;
    Q_EMIT changed();
    // Completed by runSteps when the work ends, whether it succeeded or threw. m_task keeps a copy
    // so closeSteps can wait for the task to finish before the page goes.
    SharedResult<void> done;
    m_task = done;
    m_tasks.start([this, work = std::move(work), done] { return runSteps(work, done); }, "app invitation page task");
}

// Work and result are taken by value so they live in the coroutine's frame across suspensions.
// That lets done be completed at the end even if the controller was destroyed during the wait.
QCoro::Task<void> AppInvitationPageController::runSteps(Work work, SharedResult<void> done) {
    const std::weak_ptr<const int> alive = m_alive;
    try {
        auto running = work();
        co_await running;
    } catch (const std::exception& error) {
        qCDebug(lcAsync) << "app invitation page task failed:" << error.what();
        // A failure that arrives once closing has begun is logged but not shown; close() reports
        // its own errors.
        if (!alive.expired() && !m_closed) m_failed = true;
    }
    if (!alive.expired()) {
        // After close() the page stays busy, so no further action is taken. leaveSteps clears the
        // flag if closing fails and the page has to be usable again.
        if (!m_closed) m_busy = false;
        refresh();
    }
    done.complete();
}

void AppInvitationPageController::share() {
    runTask([this] { return shareSteps(); });
}

QCoro::Task<void> AppInvitationPageController::shareSteps() {
    // Raised before the first wait, so steps of an older generation already see themselves as
    // superseded while the old run is being retired.
    const int generation = ++m_generation;
    auto retiring = retireOperation();
    co_await retiring;
    if (!wanted() || generation != m_generation) co_return;
    // The mode switches once the old run has closed. If retiring throws, the page stays in its
    // former mode and shows the failure.
    m_reading = false;
    Q_EMIT changed();
    auto hosting = openShareHost(generation);
    co_await hosting;
}

// Opens the host for new content and takes its first address as the page's link. A null content or
// an empty address list is thrown as StateError, which runSteps turns into the general connection
// failure text.
QCoro::Task<void> AppInvitationPageController::openShareHost(int generation) {
    std::shared_ptr<WebAppSharingContent> content = m_makeContent();
    if (!content) throw StateError("Application sharing unavailable");
    // Stored before the port is called, so that retireOperation can retire and close this content
    // while sharing is still in progress.
    m_content = content;
    const std::weak_ptr<const int> alive = m_alive;
    auto sharing = m_port->share(
        content, [this, alive](const AppInvitationPagePort::Run& created) {
            // The run is recorded as soon as this callback delivers it, not when share() returns,
            // so a close during the wait finds it in m_operation.
            if (!alive.expired()) m_operation = created;
        },
        stillWanted(generation));
    const AppInvitationPagePort::Run operation = co_await sharing;
    auto listing = m_port->links(operation);
    const std::vector<std::string> links = co_await listing;
    if (alive.expired()) co_return;
    if (wanted() && generation == m_generation && m_port->live(operation)) {
        if (links.empty()) {
            // With no address there is nothing to put in a QR, so the run and content are taken
            // down before the error is thrown, instead of leaving a host open unseen.
            auto retiring = retireOperation();
            co_await retiring;
            throw StateError(kLocalNetworkAddressUnavailable);
        }
        m_ownLink = AppInvitationQr::parse(links.front());
        readContent();
        Q_EMIT changed();
        co_return;
    }
    // Reached when the page was closed, a newer step took over, or the host died while the links
    // were being fetched. The late run is closed here, and m_operation is cleared only if it still
    // names this run, so a successor is not lost.
    const auto closing = operation->close();
    co_await closing;
    if (!alive.expired() && m_operation == operation) m_operation.reset();
}

void AppInvitationPageController::read() {
    runTask([this] { return readSteps(); });
}

// Drops any shared run before the link field appears, so the page does not host an invitation
// while reading another.
QCoro::Task<void> AppInvitationPageController::readSteps() {
    ++m_generation;
    auto retiring = retireOperation();
    co_await retiring;
    if (!wanted()) co_return;
    m_reading = true;
    Q_EMIT changed();
}

void AppInvitationPageController::join() {
    // Bad or blank text is reported at once without starting a task, so a running share is not
    // retired because of a typing mistake.
    if (!parsedLink()) {
        m_invalid = true;
        Q_EMIT changed();
        return;
    }
    runTask([this] { return joinSteps(); });
}

QCoro::Task<void> AppInvitationPageController::joinSteps() {
    // Parsed again and kept as a value, so edits to the field during the waits below do not change
    // which invitation is joined.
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
    // The outcome of join() is not used: the run reaches the page through the callback, and
    // contact and requests are read from it by refresh().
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
    // The source has to be one the page offers now; the camera and the gallery each have their own
    // check. Otherwise the call does nothing and leaves existing error marks alone.
    if (source == InvitationPictureSource::camera ? !readsCamera() : !readsGallery()) return;
    runTask([this, source] { return pictureSteps(source); });
}

// Lets the user pick a picture, decodes its QR in a job and puts the link found into the text
// field. It does not join: the user still has to confirm. An existing run is retired first, even
// if the user then cancels the picker.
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
    // Published so that closeSteps and the destructor can cancel the decoding; the local copy
    // keeps the job alive across the waits whatever happens to the member.
    m_scan = scan;
    std::optional<std::string> decoded;
    std::exception_ptr failure;
    try {
        const SharedResult<std::optional<std::string>> result = scan->result();
        decoded = co_await result;
    } catch (...) {
        // The exception is kept and rethrown later because C++ does not allow co_await in a catch
        // handler, and the job has to be cancelled and awaited on the failing path too.
        failure = std::current_exception();
    }
    auto cancelling = scan->cancel();
    co_await cancelling;
    if (alive.expired()) co_return;
    // Cleared before the failure is rethrown, so neither outcome leaves a finished job behind in
    // m_scan.
    if (m_scan == scan) m_scan.reset();
    if (failure) std::rethrow_exception(failure);
    if (!current()) co_return;
    try {
        // No code, an empty one and one that is not an invitation all end as the invalid message.
        // A decoder that threw has already left above and shows as a failed connection instead.
        if (!decoded || decoded->empty()) throw FormatError("No invitation QR");
        const AppInvitationQr link = AppInvitationQr::parse(*decoded);
        // Stores the parsed link's own encoding, not the raw decoded text, so the field holds the
        // same form that qrText produces.
        m_linkText = QString::fromStdString(link.encode());
    } catch (const FormatError&) {
        m_invalid = true;
    }
    Q_EMIT changed();
}

void AppInvitationPageController::copy() {
    // Tested before the task so a dead link does not clear the error marks, and again inside it
    // because the run may have ended in between.
    if (!m_ownLink || !m_operation || !m_port->live(m_operation)) return;
    runTask([this]() -> QCoro::Task<void> {
        if (!m_ownLink || !m_operation || !m_port->live(m_operation)) co_return;
        const auto operation = m_operation;
        m_port->copy(QString::fromStdString(m_ownLink->encode()));
        // The click and the notice follow only if the same run is still live, so the user is not
        // told that a link was copied after it stopped working.
        if (wanted() && operation == m_operation && m_port->live(m_operation)) {
            HapticFeedback::shared().selectionClick();
            m_port->showShort(m_texts.appInviteCopied());
        }
        co_return;
    });
}

// Takes down the current run and content and wipes what the page showed of them. The share, read,
// join, picture and close steps start with it; it does nothing harmful when there is nothing to
// retire. A close error is rethrown after the fields are reset.
QCoro::Task<void> AppInvitationPageController::retireOperation() {
    const auto operation = m_operation;
    const auto content = m_content;
    // Retiring the content and dropping the link happen before the first suspension, so the QR is
    // withdrawn at once, however long the closes below take.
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
        // Compared with the copies taken at the start: a run or content stored during the wait
        // belongs to someone else and must not be dropped here.
        if (m_operation == operation) m_operation.reset();
        if (m_content == content) m_content.reset();
        m_contact.reset();
        m_requests.clear();
        m_scopes.clear();
        readContent();
    }
    if (failure) std::rethrow_exception(failure);
}

// --- closing and leaving ----------------------------------------------------------------

SharedResult<void> AppInvitationPageController::close() {
    // Repeated calls share one teardown: a call during or after a successful close gets the same
    // result. After a failure m_close is empty again, so the next call makes a fresh attempt.
    if (m_close) return *m_close;
    m_closed = true;
    // Makes the checks handed to the port and held by running steps answer false, so pending work
    // stops at its next check instead of opening something new.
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

// Order matters: retiring the run and cancelling the scan let the running task come to an end, and
// then that task is awaited. Waiting first could hang on a task that is itself waiting for the
// run.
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
        // Copied out because m_task is a member that could be replaced or destroyed while this
        // coroutine is suspended. The result completes even when the task failed, so this wait
        // does not bring up the task's own error.
        const SharedResult<void> task = *m_task;
        co_await task;
    }
    if (!alive.expired()) {
        try {
            // The task may have stored a run after the first retirement, for example when the port
            // delivered it late, so whatever is there now is retired as well. The first error is
            // the one reported; a later one is kept only if there was none.
            auto retiring = retireOperation();
            co_await retiring;
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

void AppInvitationPageController::leave() {
    // A second press while leaving is ignored. The flag is cleared again if closing fails.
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
        // Brings the page back to a usable state when it could not close: the error shows, actions
        // work again and leave() can be retried. All four flags are needed, since runSteps leaves
        // m_busy set once the page is closed.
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
    // Covering ends the run instead of pausing it. Nobody waits on this close, so its failure is
    // just logged; a page already closed starts nothing.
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
    raw->setPageView(pushed->view);
    const auto route = pushed->id;
    QObject::connect(raw, &AppInvitationPageController::leaveRequested, &navigator, [guarded, route] {
        if (guarded) guarded->popRoute(route);
    });
    // Covered, after the frame: by a route that is not one of the page's
    // own dialogs (a pairing card names its dialog once it is pushed).
    const auto judge = [raw, guarded, route] {
        // Deferred to the next turn of the event loop so that a pairing card has time to register
        // its dialog through rememberRoute; judged at once, the page's own dialog would count as a
        // stranger and close the run. With raw as context, the timer is dropped if the controller
        // goes first.
        QTimer::singleShot(0, raw, [raw, guarded, route] {
            if (!guarded || !guarded->contains(route)) return;
            const auto top = guarded->currentRoute();
            const bool wanted = guarded->isCurrent(route) || (top && raw->ownsRoute(*top));
            if (!wanted) raw->setCovered(true);
        });
    };
    QObject::connect(&navigator, &Navigator::coveredChanged, raw, [judge, route](quint64 id, bool) {
        if (id == route) judge();
    });
    // Pushes and pops are judged too because the top route can change while the page stays
    // covered: a foreign route over the page's own dialog does not alter the page's covered state.
    QObject::connect(&navigator, &Navigator::pushed, raw, [judge](quint64, int, const QUrl&, const QVariantMap&) { judge(); });
    QObject::connect(&navigator, &Navigator::popped, raw, [judge](quint64, int) { judge(); });
    // The page's work ends before the controller goes with its page; the
    // navigator going ends both waits at once, and the controller goes
    // after the page's items.
    std::exception_ptr cancelled;
    try {
        auto popped = navigator.routeClosed(*pushed);
        co_await popped;
        const auto closing = raw->close();
        // The close is awaited under the navigator's token, so a close that takes long does not
        // hold up the screens' shutdown.
        auto ended = closing.wait(navigator.screensToken());
        co_await ended;
    } catch (const OperationCancelled&) {
        cancelled = std::current_exception();
    } catch (const std::exception& error) {
        qCWarning(lcAsync) << "app invitation page did not close:" << error.what();
    }
    if (cancelled) {
        // Ownership passes to Qt's event loop, which deletes the controller later, after the
        // current teardown. Destroying it with this frame would be too early for items still bound
        // to it.
        controller.release()->deleteLater();
        std::rethrow_exception(cancelled);
    }
    Navigator::leaveToView(*pushed, controller);
}

namespace {

QCoro::Task<std::optional<QString>> pickInvitationPicture(AppServices* services,
                                                          std::shared_ptr<QuickPicturePicker> picker,
                                                          QPointer<AppInvitationPageController> page,
                                                          InvitationPictureSource source) {
    std::optional<QString> none;
    // Answers as if the user had cancelled, so pictureSteps ends without an error. The page
    // pointer is tested before it is used below because the page may have gone before the picker
    // starts.
    if (source == InvitationPictureSource::camera || !page) co_return none;
    const QPointer<QObject> view = page->pageView();
    auto running = services->runFileOperation([picker, view]() { return picker->pick(view); });
    co_return co_await running;
}

QCoro::Task<void> showTransportInvitationPage(AppServices* services) {
    // A missing UI, transport or root view ends the call quietly, before a controller is made.
    if (!services->contains<AppUi>() || !services->contains<AppInvitationScreensTransport>()) co_return;
    const auto ui = services->read<AppUi>();
    if (!ui->root()) co_return;
    const auto service = services->read<AppInvitationScreensTransport>();
    auto controller = std::make_unique<AppInvitationPageController>(
        std::make_shared<TransportInvitationPort>(service, ui), graphTexts(*services));
    AppInvitationPageController* raw = controller.get();
    controller->setMediaIdle([services] { return appSharingMediaIdle(*services); });
    // Pictures come from the files; this build has no camera to offer.
    auto picker = std::make_shared<QuickPicturePicker>();
    InvitationPictureReader pictures;
    pictures.camera = false;
    // The page is held through QPointer because this function is stored inside the controller
    // itself and must notice when it has been destroyed.
    pictures.pick = [services, picker, page = QPointer<AppInvitationPageController>(raw)](
                        InvitationPictureSource source) -> QCoro::Task<std::optional<QString>> {
        return pickInvitationPicture(services, picker, page, source);
    };
    pictures.scan = [](QString path) { return scanQrImage(std::move(path)); };
    controller->setPictureReader(std::move(pictures));
    auto& direct = service->directSessions();
    // The controller is the context object, so Qt drops both connections when it is destroyed and
    // the raw pointer in the lambda is not used afterwards.
    QObject::connect(&direct, &transport::TransportDirectSessions::contactRevisionChanged, raw,
                     [raw] { raw->refresh(); });
    QObject::connect(&direct, &transport::TransportDirectSessions::connectionRequestsChanged, raw,
                     [raw] { raw->refresh(); });
    auto showing = showAppInvitationPage(screensRootOf(*ui).navigator(), std::move(controller));
    co_await showing;
}

}  // namespace

std::shared_ptr<WebAppSharingContent> appInvitationContent(const AppLocalizations& texts) {
    const QLocale locale(texts.localeName());
    WebAppSharingContent::Sources sources;
    sources.copy = appInvitationWebCopy(texts, locale.bcp47Name().toStdString(),
                                        locale.textDirection() == Qt::RightToLeft);
    // Captures the texts by value: the content outlives this call, while the parameter is just a
    // reference.
    sources.packageCopy = [texts](const AppSharingPackage& package) { return appSharingPackageCopy(texts, package); };
    // The browser client, when this build carries its archive (this one
    // does not: the assets do not list it, and the loader serves nothing).
    sources.offlineClient = ResourceAssetSource().list().contains(QString::fromLatin1(kOfflineWebAsset));
    sources.offlineWeb = [](QUrl uri) { return loadOfflineWeb(std::move(uri)); };
    // Read from the resources when asked for, not when the content is built. A missing resource
    // gives nothing, which is distinct from an empty page.
    sources.parentScreen = []() -> std::optional<Bytes> {
        const auto bytes = ResourceAssetSource().load(QStringLiteral("website/public/babyphone-parent.html"));
        if (!bytes) return std::nullopt;
        return Bytes(bytes->begin(), bytes->end());
    };
    // No package reader: this platform has no installed package to offer.
    return std::make_shared<WebAppSharingContent>(std::move(sources));
}

bool appSharingMediaIdle(AppServices& services) {
    // FIXME: the list of file transfers is not in the registry yet; the
    // microphone, a voice note in review, an open talkie room and a running
    // baby monitor session are asked.
    if (services.contains<BabyMonitorRuntime>() && !services.read<BabyMonitorRuntime>()->stopped()) return false;
    // A talkie controller counts as busy by being registered at all, whereas the other services
    // are asked for their state. Throughout, a service that is absent from the registry counts as
    // idle.
    if (services.contains<PublicTalkieController>() || services.contains<GroupTalkieController>() ||
        services.contains<PrivateTalkieController>()) {
        return false;
    }
    if (services.contains<AudioRecordingService>() && !services.read<AudioRecordingService>()->captureAvailable()) {
        return false;
    }
    if (services.contains<MessagesController>() && services.read<MessagesController>()->isReviewingVoiceMessage()) {
        return false;
    }
    return true;
}

// Entry point for showing the page. It returns without waiting: the navigator runs the screen's
// coroutine. The services are captured by address, so they must outlive the page.
void openAppInvitationPage(AppServices& services) {
    if (!services.contains<AppUi>()) return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) return;
    screensRootOf(*ui).navigator().startScreen([graph = &services] { return showTransportInvitationPage(graph); },
                                               "app invitation page");
}

}  // namespace ulvox
