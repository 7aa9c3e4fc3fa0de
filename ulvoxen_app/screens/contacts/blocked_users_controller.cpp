/*
 * Builds the rows of the blocked users page from the blocked ids and the discovered devices, and
 * carries out an unblock. showBlockedUsers wires a controller to the app's services through ports
 * that hold them weakly, pushes the page and stays suspended until its route closes. Notifiers on
 * the blacklist and the nearby devices call refresh, which tells the page when the rows differ. An
 * unblock does not edit the rows itself: a row goes when the blacklist's ids change and refresh
 * runs again.
 */
#include "ulvoxen_app/screens/contacts/blocked_users_controller.h"

#include <utility>

#include <QCoreApplication>
#include <QCoroTask>
#include <QPointer>
#include <QPropertyNotifier>
#include <QUrl>

#include "ulvox_async/async_log.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/devices/devices_controller.h"

namespace ulvox {
namespace {

// All parameters are taken by value, so they live in the coroutine's frame and stay valid when the
// controller goes while the unblock is still running.
QCoro::Task<void> unblockSteps(std::function<QCoro::Task<void>(std::string)> unblock,
                               std::function<void(const QString&)> message, QString failure,
                               std::weak_ptr<const int> alive, std::string id) {
    try {
        auto unblocking = unblock(std::move(id));
        co_await unblocking;
    } catch (...) {
        qCWarning(lcAsync, "Unblock failed: %s", describeException(std::current_exception()).c_str());
        // The failure is logged in either case, but the message is shown just while the controller
        // that asked still exists.
        if (!alive.expired() && message) message(failure);
    }
}

}  // namespace

// Keeps the order of the ids and gives one row for each. With the ids "a" and "b" and one device
// "b" named Rosa, aged 34, the rows are "a" with the bare id as title, then "Rosa" with age "34"
// and the line "ID: b".
std::vector<BlockedUserRow> blockedUserRows(const std::vector<std::string>& blockedIds,
                                            const std::vector<Device>& devices) {
    std::vector<BlockedUserRow> rows;
    rows.reserve(blockedIds.size());
    for (const std::string& id : blockedIds) {
        BlockedUserRow row;
        row.id = id;
        row.title = QString::fromStdString(id);
        for (const Device& device : devices) {
            if (device.id != id) continue;
            row.hasDevice = true;
            row.title = QString::fromStdString(device.username);
            row.genderIcon = device.gender == Gender::male     ? QStringLiteral("male")
                             : device.gender == Gender::female ? QStringLiteral("female")
                                                               : QStringLiteral("person");
            if (device.age > 0) row.age = QString::number(device.age);
            row.idLine = QStringLiteral("ID: ") + QString::fromStdString(id);
            // The first device with the id wins; later ones with the same id are not looked at.
            break;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

BlockedUsersController::BlockedUsersController(BlockedUsersPorts ports, AppLocalizations texts, QObject* parent)
    : QObject(parent), m_ports(std::move(ports)), m_texts(std::move(texts)) {
    // Fills the rows at once, so the page does not start empty and wait for a first change.
    refresh();
}

BlockedUsersController::~BlockedUsersController() = default;

void BlockedUsersController::refresh() {
    auto rows = blockedUserRows(m_ports.blockedIds ? m_ports.blockedIds() : std::vector<std::string>(),
                                m_ports.devices ? m_ports.devices() : std::vector<Device>());
    // Device changes are frequent and mostly touch no blocked id. Without this comparison each of
    // them would make the page rebuild its list.
    if (rows == m_rows) return;
    m_rows = std::move(rows);
    Q_EMIT changed();
}

QVariantList BlockedUsersController::rows() const {
    QVariantList shown;
    for (const BlockedUserRow& row : m_rows) {
        shown.push_back(QVariantMap{{QStringLiteral("id"), QString::fromStdString(row.id)},
                                    {QStringLiteral("title"), row.title},
                                    {QStringLiteral("hasDevice"), row.hasDevice},
                                    {QStringLiteral("genderIcon"), row.genderIcon},
                                    {QStringLiteral("age"), row.age},
                                    {QStringLiteral("idLine"), row.idLine}});
    }
    return shown;
}

QVariantMap BlockedUsersController::texts() const {
    return {{QStringLiteral("title"), m_texts.blocked_users_title()},
            {QStringLiteral("empty"), m_texts.no_blocked_users()},
            {QStringLiteral("unblock"), m_texts.unblock()},
            {QStringLiteral("back"), QCoreApplication::translate("QPlatformTheme", "Back")}};
}

void BlockedUsersController::unblock(const QString& id) {
    // Copying an empty port into the steps would end in a bad_function_call and the generic error,
    // so a controller without this port does nothing.
    if (!m_ports.unblock) return;
    // The unblock used to be fired and forgotten, so a refused store left
    // the id listed without a word; it is awaited and told now. The steps
    // hold copies of what they use: the page may close meanwhile.
    m_tasks.start([unblocking = m_ports.unblock, message = m_ports.message, failure = m_texts.error_generic(),
                   alive = std::weak_ptr<const int>(m_alive),
                   id = id.toStdString()] { return unblockSteps(unblocking, message, failure, alive, id); },
                  "Unblock");
}

QCoro::Task<void> showBlockedUsers(AppServices& services) {
    if (!services.contains<AppUi>()) co_return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) co_return;
    const auto blacklist = services.contains<BlacklistService>() ? services.read<BlacklistService>() : nullptr;
    const auto devices = services.contains<DevicesController>() ? services.read<DevicesController>() : nullptr;
    // The ports outlive this block inside the controller. Weak pointers keep an open page from
    // holding the services alive; a port whose service is gone returns an empty list or does
    // nothing.
    const std::weak_ptr<BlacklistService> weakBlacklist = blacklist;
    const std::weak_ptr<DevicesController> weakDevices = devices;
    const std::weak_ptr<AppUi> weakUi = ui;
    BlockedUsersPorts ports;
    ports.blockedIds = [weakBlacklist] {
        const auto held = weakBlacklist.lock();
        return held ? held->blockedIds.value() : std::vector<std::string>();
    };
    ports.devices = [weakDevices] {
        const auto held = weakDevices.lock();
        return held ? held->discoveredDevices() : std::vector<Device>();
    };
    ports.unblock = [weakBlacklist](std::string id) -> QCoro::Task<void> {
        const auto held = weakBlacklist.lock();
        if (!held) co_return;
        // The lock and the shared result are locals of this coroutine, so both last until the
        // removal has ended. Awaiting it is what lets a refusal reach the catch in unblockSteps.
        const SharedResult<void> removing = held->remove(std::move(id));
        co_await removing;
    };
    ports.message = [weakUi](const QString& text) {
        if (const auto current = weakUi.lock()) current->message(std::string(), text.toStdString());
    };
    auto controller = std::make_unique<BlockedUsersController>(std::move(ports), graphTexts(services));
    // Declared after the controller and so destroyed before it: the notifiers capture the raw
    // pointer and must not fire once it is gone.
    std::vector<QPropertyNotifier> notifiers;
    BlockedUsersController* raw = controller.get();
    if (blacklist) notifiers.push_back(blacklist->blockedIds.addNotifier([raw] { raw->refresh(); }));
    if (devices) notifiers.push_back(devices->nearbyDevices.addNotifier([raw] { raw->refresh(); }));

    Navigator& navigator = screensRootOf(*ui).navigator();
    const QPointer<Navigator> guarded(&navigator);
    const auto pushed = navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kBlockedUsersPageUrl)),
                                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(raw)}});
    // Without a route there is nothing to wait for. The locals go here, the notifiers first.
    if (!pushed) co_return;
    const auto route = pushed->id;
    QObject::connect(raw, &BlockedUsersController::closeRequested, &navigator, [guarded, route] {
        if (guarded) guarded->popRoute(route);
    });
    // The controller has to live as long as the page shows it, so this coroutine waits for the
    // route to close before it ends.
    auto closing = navigator.routeClosed(*pushed, controller);
    co_await closing;
}

void openBlockedUsers(AppServices& services) {
    if (!services.contains<AppUi>()) return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) return;
    // The navigator owns the running screen, so the caller returns at once. The graph is captured
    // by pointer and must outlive it.
    screensRootOf(*ui).navigator().startScreen([graph = &services] { return showBlockedUsers(*graph); },
                                               "blocked users");
}

}  // namespace ulvox
