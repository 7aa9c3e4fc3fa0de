/*
 * Lets the user browse the offline translation packs and download, remove or exchange one with a
 * known device. showOfflineTranslation pushes the page, whose controller first asks the runtime
 * whether translation is available and then lists the packs. Opening a row shows a sheet with a
 * controller of its own, which puts its operations through run, one at a time. When the sheet
 * closes, the page asks the runtime about that pack again and refreshes its row. Controllers can
 * vanish during any wait, so the coroutines carry a liveness token or a check and consult it
 * before touching members again. registerOfflineTranslationPages makes the page reachable for
 * other screens.
 */
#include "ulvoxen_app/screens/settings_tab/offline_translation_controller.h"

#include <algorithm>
#include <utility>

#include <QCoroTask>
#include <QPointer>
#include <QUrl>

#include "ulvox_async/async_errors.h"
#include "ulvox_async/timeouts.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/bubbles/translation_languages.h"
#include "ulvoxen_app/screens/bubbles/translation_pack_pages.h"
#include "ulvoxen_app/devices/devices_controller.h"
#include "ulvoxen_app/utils/attachment_labels.h"

namespace ulvox {

// The label is also the second sort key in orderedTranslationPacks, so changing its wording
// changes the order of the list.
QString translationPackLabel(const TranslationPack& pack, const LocaleCode& locale) {
    return translationLanguageName(QString::fromStdString(pack.direction.source), locale) + u" → "_qs +
           translationLanguageName(QString::fromStdString(pack.direction.target), locale);
}

// Packs given for a message are returned in their own order, even when that list is empty.
// Otherwise the whole catalogue is ranked by how useful a pack is to a reader of this locale.
std::vector<TranslationPack> orderedTranslationPacks(const TranslationCatalogue& catalogue,
                                                     const std::optional<std::vector<TranslationPack>>& forMessage,
                                                     const LocaleCode& locale) {
    if (forMessage) return *forMessage;
    const std::string tag = translationLanguageTag(locale).toStdString();
    struct Keyed {
        int priority;
        QString label;
        TranslationPack pack;
    };
    std::vector<Keyed> keyed;
    for (const auto& pack : catalogue.packs()) {
        // For the tag "de", a pack en to de gets 0, de to en gets 1 and fr to es gets 2, so packs
        // translating into the reader's language come first.
        const int priority = pack.direction.target == tag ? 0 : pack.direction.source == tag ? 1 : 2;
        keyed.push_back({priority, translationPackLabel(pack, locale), pack});
    }
    // Stable, so packs with equal priority and equal label stay in catalogue order. The labels
    // were built once per pack above rather than in each comparison.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.priority != b.priority) return a.priority < b.priority;
        // Compares by character value and not by the locale's rules: "Z" sorts before "a", and
        // accented capitals come after plain letters.
        return QString::compare(a.label, b.label, Qt::CaseSensitive) < 0;
    });
    std::vector<TranslationPack> packs;
    for (auto& entry : keyed) packs.push_back(std::move(entry.pack));
    return packs;
}

// ---- The sheet ----

LanguagePackSheetController::LanguagePackSheetController(Inputs inputs, AppLocalizations texts, QObject* parent)
    : QObject(parent),
      m_inputs(std::move(inputs)),
      m_texts(std::move(texts)),
      m_installed(m_inputs.installed),
      m_live(std::make_shared<Live>(Live{this})) {}

// Checks made by capture may still be held by running operations. Clearing the owner makes them
// answer false even if one of them has the Live object locked at this moment.
LanguagePackSheetController::~LanguagePackSheetController() { m_live->owner = nullptr; }

QString LanguagePackSheetController::sizeText() const { return attachmentSizeLabel(m_inputs.pack.data.bytes(), m_texts); }

QVariantMap LanguagePackSheetController::texts() const {
    return {{QStringLiteral("needsWifi"), m_texts.translationNeedsWifi()},
            {QStringLiteral("useMobileData"), m_texts.translationUseMobileData()},
            {QStringLiteral("cancel"), m_texts.cancel()},
            {QStringLiteral("share"), m_texts.translationShareWithFriend()},
            {QStringLiteral("shareInApp"), m_texts.translationShareInApp()},
            {QStringLiteral("remove"), m_texts.deleteAction()},
            {QStringLiteral("download"), m_texts.translationDownload()},
            {QStringLiteral("friendHint"), m_texts.translationFriendHint()},
            {QStringLiteral("ask"), m_texts.translationGetFromFriend()}};
}

// Builds the test that decides whether an operation may still act for this sheet. It holds copies
// and a weak link, never the controller itself, so it can be called after the sheet is gone. The
// visible content is sampled at this call, so capture belongs at the start of the user's action.
LanguagePackSheetController::Check LanguagePackSheetController::capture() const {
    const std::weak_ptr<Live> live = m_live;
    const Check sheet = m_inputs.sheetCurrent;
    const Check visible = m_inputs.captureVisibleContent ? m_inputs.captureVisibleContent() : Check();
    return [live, sheet, visible] {
        const auto held = live.lock();
        // The owner is tested first, which skips the other checks once the sheet is gone. A check
        // that was not supplied counts as passed.
        return held && held->owner && (!sheet || sheet()) && (!visible || visible());
    };
}

// Common frame for download, removal and exchange: it admits one operation at a time, turns
// exceptions into sheet state and returns true when the work finished and the check still holds. A
// refused call returns false and leaves an earlier error or Wi-Fi prompt on display.
QCoro::Task<bool> LanguagePackSheetController::run(Check current, std::function<QCoro::Task<void>()> operation) {
    if (m_busy || !current()) co_return false;
    const std::weak_ptr<Live> live = m_live;
    m_busy = true;
    m_needsWifi = false;
    m_error.reset();
    // Emitted before the operation starts, so the sheet shows itself busy, with old messages gone,
    // even if the work finishes without waiting.
    Q_EMIT changed();
    bool succeeded = false;
    try {
        // The operation runs on when the sheet goes; only this wait ends.
        auto running = withCancellation(m_tasks.token(), operation());
        co_await running;
        succeeded = true;
    } catch (const TranslationNeedsWifi&) {
        // The outcome is shown only while the check holds; a prompt for an action the user has
        // moved away from is dropped.
        if (current()) m_needsWifi = true;
    } catch (const TranslationDataMismatch&) {
        if (current()) m_error = m_texts.translationPackMismatch();
    } catch (const TranslationWorkWithdrawn&) {
        // The sheet's own check said no: nothing to tell.
    } catch (const std::exception& error) {
        qDebug("A language pack operation failed: %s", error.what());
        if (current()) m_error = m_texts.error_generic();
    }
    // Tests for a living owner and not for current(): a sheet that is merely covered must still
    // leave the busy state, or it would refuse all later operations.
    const auto held = live.lock();
    if (!held || !held->owner) co_return false;
    m_busy = false;
    Q_EMIT changed();
    // The check is asked once more because handlers of changed have just run. Callers rely on it:
    // after true they touch members without a test of their own.
    co_return succeeded && current();
}

void LanguagePackSheetController::download() {
    m_tasks.start(
        [this]() -> QCoro::Task<void> {
            auto running = runDownload();
            co_await running;
        },
        "language pack download");
}

void LanguagePackSheetController::remove() {
    m_tasks.start(
        [this]() -> QCoro::Task<void> {
            auto running = runRemove();
            co_await running;
        },
        "language pack removal");
}

// Withdraws the Wi-Fi prompt without starting or stopping any operation.
void LanguagePackSheetController::cancelWifi() {
    if (!m_needsWifi) return;
    m_needsWifi = false;
    Q_EMIT changed();
}

void LanguagePackSheetController::askOrShare() {
    m_tasks.start(
        [this]() -> QCoro::Task<void> {
            auto running = runFriend();
            co_await running;
        },
        "language pack exchange");
}

QCoro::Task<void> LanguagePackSheetController::runDownload() {
    // The same check serves twice: run uses it to decide what may be shown, and the runtime
    // receives it to consult during its own work.
    const Check current = capture();
    const auto runtime = m_inputs.runtime;
    const TranslationPack pack = m_inputs.pack;
    auto running = run(current, [runtime, pack, current]() -> QCoro::Task<void> {
        // Thrown inside the operation, so a missing runtime reaches run's handlers instead of
        // ending the tap without a trace.
        if (!runtime) throw TranslationUnavailable();
        auto downloading = runtime->download(pack, current);
        co_await downloading;
    });
    if (co_await running) {
        m_installed = true;
        Q_EMIT changed();
    }
}

QCoro::Task<void> LanguagePackSheetController::runRemove() {
    const Check current = capture();
    const auto runtime = m_inputs.runtime;
    const TranslationPack pack = m_inputs.pack;
    auto running = run(current, [runtime, pack, current]() -> QCoro::Task<void> {
        if (!runtime) throw TranslationUnavailable();
        auto removing = runtime->remove(pack, current);
        co_await removing;
    });
    if (co_await running) {
        m_installed = false;
        Q_EMIT changed();
    }
}

// With the pack installed this sends it to a device, otherwise it asks a device for it. The steps
// are: collect the devices that can exchange this pack, let the user choose one, then do the
// transfer through run.
QCoro::Task<void> LanguagePackSheetController::runFriend() {
    // Spares the user a device picker for work that cannot start. The busy state is not set while
    // the picker is open, so run tests it again afterwards.
    if (m_busy || !fits()) co_return;
    const std::weak_ptr<Live> live = m_live;
    const auto transfers = m_inputs.transfers;
    const TranslationPack pack = m_inputs.pack;
    std::vector<Device> eligible;
    if (transfers && m_inputs.knownDevices) {
        for (const Device& device : m_inputs.knownDevices()) {
            if (transfers->canExchange(device.id, pack)) eligible.push_back(device);
        }
    }
    // Missing transfers or a missing device list also end here, with the same message as having no
    // suitable device.
    if (eligible.empty()) {
        m_error = m_texts.no_trusted_devices();
        Q_EMIT changed();
        co_return;
    }
    std::optional<Device> chosen;
    if (m_inputs.chooseDevice) {
        auto choosing = m_inputs.chooseDevice(std::move(eligible));
        chosen = co_await choosing;
    }
    const auto held = live.lock();
    // A dismissed picker, or no picker at all, ends the action without a message. The sheet may
    // also have gone while the user was choosing, so members are read only after this test.
    if (!chosen || !held || !held->owner) co_return;
    // Captured after the picker has closed, so the sample of visible content describes the screen
    // as it is now.
    const Check current = capture();
    // Read after the choice, because a download or removal may have changed the installed state
    // while the picker was open.
    const bool share = m_installed;
    const QString request = m_texts.translationRequestText(
        translationLanguageName(QString::fromStdString(pack.direction.source), m_inputs.locale),
        translationLanguageName(QString::fromStdString(pack.direction.target), m_inputs.locale));
    const Device device = *chosen;
    auto running = run(current, [transfers, pack, current, share, request, device]() -> QCoro::Task<void> {
        bool sent = false;
        if (share) {
            auto sharing = transfers->share(pack, device.username, current, device.id, std::nullopt);
            sent = co_await sharing;
        } else {
            auto asking = transfers->request(pack, device.username, request.toStdString(), current, device.id);
            sent = co_await asking;
        }
        // Turns a transfer that reports false into an exception, since run judges success by
        // whether the operation throws.
        if (!sent) throw TranslationUnavailable();
    });
    // The sheet closes after a successful exchange; after a failure it stays open with run's
    // message.
    if (co_await running) Q_EMIT closeRequested();
}

// ---- The page's rows ----

void TranslationPackListModel::reset(std::vector<Row> rows) {
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

// Changes a single row without resetting the model, so views keep their position. A row out of
// range is ignored, and an equal value emits nothing.
void TranslationPackListModel::update(int row, Row value) {
    if (row < 0 || row >= static_cast<int>(m_rows.size())) return;
    auto& held = m_rows[static_cast<std::size_t>(row)];
    if (held == value) return;
    held = std::move(value);
    // No roles are named, which tells views that any role of this row may have changed.
    Q_EMIT dataChanged(index(row), index(row));
}

int TranslationPackListModel::rowCount(const QModelIndex& parent) const {
    // A flat list: a valid parent is itself a row, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant TranslationPackListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(m_rows.size())) return {};
    const Row& row = m_rows[static_cast<std::size_t>(index.row())];
    switch (role) {
        case KeyRole: return row.key;
        case TitleRole: return row.title;
        case SubtitleRole: return row.subtitle;
        case InstalledRole: return row.installed;
        case TappableRole: return row.tappable;
        case NoteRole: return row.note;
        default: return {};
    }
}

QHash<int, QByteArray> TranslationPackListModel::roleNames() const {
    // The names by which delegates read a row; renaming one here means changing the QML that uses
    // it.
    return {{KeyRole, "key"},           {TitleRole, "title"},         {SubtitleRole, "subtitle"},
            {InstalledRole, "installed"}, {TappableRole, "tappable"}, {NoteRole, "note"}};
}

// ---- The page ----

OfflineTranslationController::OfflineTranslationController(Inputs inputs, AppLocalizations texts, QObject* parent)
    : QObject(parent), m_inputs(std::move(inputs)), m_texts(std::move(texts)) {}

OfflineTranslationController::~OfflineTranslationController() = default;

// Does nothing once translation is available or while a question is still pending. After a
// negative answer or a failure, another call asks again.
void OfflineTranslationController::start() {
    if (m_available || m_tasks.pendingCount() > 0) return;
    m_tasks.start([this] { return availabilitySteps(); }, "offline translation availability");
}

QCoro::Task<void> OfflineTranslationController::availabilitySteps() {
    const std::weak_ptr<const int> alive = m_alive;
    // The local copy keeps the runtime alive during the wait, whatever happens to this controller.
    const auto runtime = m_inputs.runtime;
    bool available = false;
    try {
        if (runtime) {
            auto asking = runtime->isAvailable();
            available = co_await asking;
        }
    } catch (const std::exception& error) {
        qDebug("The translation engine did not answer: %s", error.what());
    }
    // The page may have closed during the wait; no member may be touched before this test.
    if (alive.expired()) co_return;
    m_available = available;
    if (available) rebuild();
    Q_EMIT changed();
}

// Builds the display row of a pack. The installed state is read from the runtime once per pack id
// and then remembered, so a rebuild does not ask again; sheetSteps drops the entry when it may
// have changed.
TranslationPackListModel::Row OfflineTranslationController::packRow(const TranslationPack& pack) {
    auto found = m_installedChecks.find(pack.id());
    if (found == m_installedChecks.end()) {
        bool installed = false;
        try {
            installed = m_inputs.runtime && m_inputs.runtime->contains(pack);
        } catch (const std::exception& error) {
            qDebug("A language pack's installation was not read: %s", error.what());
        }
        // A read that threw is remembered as not installed, so the row still appears, with its
        // size as subtitle.
        found = m_installedChecks.emplace(pack.id(), installed).first;
    }
    const bool installed = found->second;
    return {QString::fromStdString(pack.id()), translationPackLabel(pack, m_inputs.locale),
            installed ? m_texts.translationInstalled() : attachmentSizeLabel(pack.data.bytes(), m_texts), installed, true,
            false};
}

// Fills m_listed and the model together, so that open can find the pack behind a row's key.
// Without a runtime both stay as they are.
void OfflineTranslationController::rebuild() {
    if (!m_inputs.runtime) return;
    const auto& catalogue = m_inputs.runtime->catalogue();
    m_listed = orderedTranslationPacks(catalogue, m_inputs.forMessage, m_inputs.locale);
    std::vector<TranslationPackListModel::Row> rows;
    // The note appears when the full list is shown and no pack translates into the locale's
    // language.
    const bool note = !m_inputs.forMessage &&
                      !std::count(catalogue.targetLanguages().begin(), catalogue.targetLanguages().end(), translationLanguageTag(m_inputs.locale).toStdString());
    // This row precedes the packs, so model row 1 is then m_listed[0]. Rows are therefore matched
    // by key and not by position. Being no pack id, its key finds nothing in open.
    if (note) rows.push_back({u"translation-note"_qs, m_texts.translationLanguageUnavailable(), {}, false, false, true});
    for (const auto& pack : m_listed) rows.push_back(packRow(pack));
    m_rows.reset(std::move(rows));
}

void OfflineTranslationController::open(const QString& id) {
    if (!available()) return;
    const std::string wanted = id.toStdString();
    const auto pack = std::find_if(m_listed.begin(), m_listed.end(), [&](const auto& p) { return p.id() == wanted; });
    if (pack == m_listed.end()) return;
    const auto checked = m_installedChecks.find(wanted);
    if (checked == m_installedChecks.end()) return;
    // The pack is copied into the task, since a rebuild may replace m_listed while the sheet is
    // open.
    m_tasks.start([this, chosen = *pack, installed = checked->second] { return sheetSteps(chosen, installed); },
                  "language pack sheet");
}

QCoro::Task<void> OfflineTranslationController::sheetSteps(TranslationPack pack, bool installed) {
    const std::weak_ptr<const int> alive = m_alive;
    if (m_inputs.openSheet) {
        // Waits until the sheet has closed. The token belongs to the page's tasks, so the wait for
        // the sheet can end along with the page.
        auto showing = m_inputs.openSheet(pack, installed, m_tasks.token());
        co_await showing;
    }
    if (alive.expired()) co_return;
    // The next look asks the runtime again.
    m_installedChecks.erase(pack.id());
    const auto& rows = m_rows.rows();
    for (std::size_t row = 0; row < rows.size(); ++row) {
        // With the remembered state dropped, packRow asks the runtime afresh: after a download in
        // the sheet, the subtitle changes from the size to the installed text. update keeps the
        // number of rows, so the loop's index stays valid.
        if (rows[row].key == QString::fromStdString(pack.id())) m_rows.update(static_cast<int>(row), packRow(pack));
    }
}

// ---- Showing them ----

namespace {

// Shows the devices in a bottom sheet and returns the one whose id the sheet closes with. The
// parameters are taken by value because the coroutine still needs them after its caller has moved
// on.
QCoro::Task<std::optional<Device>> chooseExchangeDevice(QPointer<Navigator> navigator, std::vector<Device> devices) {
    if (!navigator) co_return std::nullopt;
    QVariantList rows;
    for (const Device& device : devices) {
        rows.push_back(QVariantMap{{QStringLiteral("id"), QString::fromStdString(device.id)},
                                   {QStringLiteral("name"), QString::fromStdString(device.username)}});
    }
    const auto pushed = navigator->push(RouteKind::bottomSheet, QUrl(QString::fromLatin1(kLanguagePackDevicesSheetUrl)),
                                        {{QStringLiteral("devices"), rows}});
    if (!pushed) co_return std::nullopt;
    auto closing = navigator->routeClosed(*pushed);
    const QString chosen = (co_await closing).toString();
    for (const Device& device : devices) {
        // A sheet dismissed without a choice yields an empty string, which must not match a device
        // whose id is empty.
        if (QString::fromStdString(device.id) == chosen && !chosen.isEmpty()) co_return device;
    }
    co_return std::nullopt;
}

QCoro::Task<void> showLanguagePackSheet(AppServices* services, QPointer<Navigator> navigator, TranslationPack pack,
                                        bool installed, std::shared_ptr<TranslationRuntime> runtime, LocaleCode locale,
                                        CancellationToken page) {
    if (!navigator) co_return;
    // The sheet's check is built before its route exists, so both share this slot, filled after
    // the push. While it is empty the check answers false and no operation can start.
    auto route = std::make_shared<std::optional<Navigator::RouteId>>();
    LanguagePackSheetController::Inputs inputs;
    inputs.pack = std::move(pack);
    inputs.installed = installed;
    inputs.locale = std::move(locale);
    inputs.runtime = std::move(runtime);
    inputs.transfers =
        services->contains<TranslationTransfers>() ? services->read<TranslationTransfers>() : nullptr;
    const auto devices = services->contains<DevicesController>() ? services->read<DevicesController>() : nullptr;
    // Asked at each call, so the picker offers the devices known at that moment and not those
    // known when the sheet opened.
    inputs.knownDevices = [devices] { return devices ? devices->knownDevices.value() : std::vector<Device>{}; };
    inputs.sheetCurrent = [navigator, route] { return navigator && *route && navigator->isCurrent(**route); };
    const auto ui = services->contains<AppUi>() ? services->read<AppUi>() : nullptr;
    inputs.captureVisibleContent = [weak = std::weak_ptr<AppUi>(ui)]() -> std::function<bool()> {
        const auto held = weak.lock();
        // Without the UI the check must refuse. An empty function would not do, because capture
        // counts a missing check as passed.
        if (!held) return [] { return false; };
        return held->captureVisibleContent();
    };
    inputs.chooseDevice = [navigator](std::vector<Device> eligible) {
        return chooseExchangeDevice(navigator, std::move(eligible));
    };
    auto controller = std::make_unique<LanguagePackSheetController>(std::move(inputs), graphTexts(*services));
    // The view gets a plain pointer while the unique_ptr keeps ownership; if the push fails, the
    // controller is destroyed on return.
    const auto pushed = navigator->push(RouteKind::bottomSheet, QUrl(QString::fromLatin1(kLanguagePackSheetUrl)),
                                        {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get())}});
    if (!pushed) co_return;
    *route = pushed->id;
    // The route id is bound here, so a request to close affects this sheet's route. With the
    // navigator as context, the connection ends when either object is destroyed.
    QObject::connect(controller.get(), &LanguagePackSheetController::closeRequested, navigator.data(),
                     [navigator, id = pushed->id] {
                         if (navigator) navigator->popRoute(id);
                     });
    // The page's wait ends with the page; the sheet's controller goes with
    // the sheet's item either way.
    try {
        auto closing = navigator->routeClosed(*pushed, page);
        co_await closing;
    } catch (const OperationCancelled&) {
        // Ownership is released before the exception unwinds the frame, which would otherwise
        // delete the controller on the spot while the sheet's item may still use it. deleteLater
        // puts that off until the event loop runs.
        controller.release()->deleteLater();
        // Passed on so that the waiting page task also ends as cancelled and does not go on to
        // refresh its rows.
        throw;
    }
    Navigator::leaveToView(*pushed, controller);
}

}  // namespace

// Pushes the page and stays suspended until its route closes. Without a list the whole catalogue
// is shown; with one, just the packs given for a message. It returns quietly when the runtime, the
// UI or its root is missing.
QCoro::Task<void> showOfflineTranslation(AppServices& services, std::optional<std::vector<TranslationPack>> forMessage) {
    if (!services.contains<TranslationRuntime>() || !services.contains<AppUi>()) co_return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) co_return;
    const QPointer<Navigator> navigator(&screensRootOf(*ui).navigator());
    OfflineTranslationController::Inputs inputs;
    inputs.runtime = services.read<TranslationRuntime>();
    inputs.forMessage = std::move(forMessage);
    // English stands in while the UI has no locale; labels, sort order and the
    // unavailable-language note all depend on this value.
    inputs.locale = ui->locale().value_or(LocaleCode::parse(u"en"));
    // Holds the service graph by plain pointer, so the graph must outlive the page and any sheet
    // opened from it. The runtime is held by value and shared with each sheet.
    inputs.openSheet = [graph = &services, navigator, runtime = inputs.runtime,
                        locale = inputs.locale](TranslationPack pack, bool installed, CancellationToken page) {
        return showLanguagePackSheet(graph, navigator, std::move(pack), installed, runtime, locale, std::move(page));
    };
    auto controller = std::make_unique<OfflineTranslationController>(std::move(inputs), graphTexts(services));
    // Started before the push, so the availability question is already under way when the view
    // binds; a later answer reaches it through changed.
    controller->start();
    const auto pushed = navigator->push(RouteKind::page, QUrl(QString::fromLatin1(kOfflineTranslationPageUrl)),
                                        {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get())}});
    if (!pushed) co_return;
    auto closing = navigator->routeClosed(*pushed, controller);
    co_await closing;
}

namespace {

class NavigatorTranslationPackPages final : public TranslationPackPages {
public:
    explicit NavigatorTranslationPackPages(AppServices& services) : m_services(&services) {}

    void showPacksForMessage(std::vector<TranslationPack> packs) override {
        AppServices* graph = m_services;
        // An empty list opens nothing here. It must not be taken for the missing list of
        // showAllPacks, which stands for the whole catalogue.
        if (packs.empty() || !graph->contains<AppUi>()) return;
        const auto ui = graph->read<AppUi>();
        if (!ui->root()) return;
        // The lambda is mutable so that it can move the packs on when called, which leaves it good
        // for a single call.
        screensRootOf(*ui).navigator().startScreen(
            [graph, packs = std::move(packs)]() mutable { return showOfflineTranslation(*graph, std::move(packs)); },
            "offline translation page for a message");
    }
    void showAllPacks() override {
        AppServices* graph = m_services;
        if (!graph->contains<AppUi>()) return;
        const auto ui = graph->read<AppUi>();
        if (!ui->root()) return;
        screensRootOf(*ui).navigator().startScreen([graph] { return showOfflineTranslation(*graph, std::nullopt); },
                                                   "offline translation page");
    }

private:
    // A plain pointer back to the graph that registers this object; a shared pointer would make
    // the two keep each other alive.
    AppServices* m_services;
};

}  // namespace

// Can be called repeatedly: an implementation registered earlier stays in place, which also lets
// another one be supplied first.
void registerOfflineTranslationPages(AppServices& services) {
    if (services.contains<TranslationPackPages>()) return;
    services.registerService<TranslationPackPages>(std::make_shared<NavigatorTranslationPackPages>(services));
}

}  // namespace ulvox
