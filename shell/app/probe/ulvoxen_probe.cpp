// The ulvoxen process as the process tests drive it: the same start-up as
// the executable, with what the window shows written to standard output one
// line at a time ("shown: ...", "failure: ...", "root: ..."). With
// ULVOXEN_PROBE_RESTART=1 it takes the failure screen's restart without
// history once, as a user confirming it would. ULVOXEN_PROBE_LAN_ADDRESS
// keeps the transport's LAN host on that loopback address and off DNS-SD.
// With ULVOXEN_PROBE_SEED_MESSAGES=N it writes N private messages into the
// history once the root first shows, then says "seeded: N" (the cold-start
// benchmark's large history). With ULVOXEN_PROBE_RELAY=1 it asks the shell's
// relay channel to register the start at log-in, as the background relay
// does, then says "relay: registered <true|false>". Built with the tests only.
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <QByteArray>
#include <QCoroTask>
#include <QObject>
#include <QTimer>

#include "shell/app/ulvoxen_main.h"
#include "shell/process_heap.h"
#include "shell/window/shell_window.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/screens/startup/startup_screens_controller.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace {

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

const char* shownName(ulvox::ShellWindow::Shown shown) {
    switch (shown) {
        case ulvox::ShellWindow::Shown::nothing: return "nothing";
        case ulvox::ShellWindow::Shown::startup: return "startup";
        case ulvox::ShellWindow::Shown::failure: return "failure";
        case ulvox::ShellWindow::Shown::application: return "application";
    }
    return "nothing";
}

}  // namespace

// Named: the job becomes a member of a coroutine frame, which wants types
// with linkage.
namespace ulvox::probe_seed {

// A conversation with one peer and texts from some others, as a history
// grows in use.
ulvox::Message seededMessage(int index) {
    constexpr const char* kMe = "4f1c2a9e0b7d4c3a8e6f5b2d1c0a9f8e";
    constexpr const char* kPeer = "9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d";
    ulvox::Message message;
    const bool conversation = index % 2 == 0;
    message.sent = index % 4 == 0;
    message.fromDeviceId = message.sent ? kMe : (conversation ? kPeer : "other-" + std::to_string(index % 97));
    message.toDeviceId = message.sent ? kPeer : kMe;
    message.fromDisplayName = "From";
    message.toDisplayName = "To";
    message.message = "Message number " + std::to_string(index) + ": on my way, meet at the north gate.";
    message.uniqueId = "seeded-" + std::to_string(index);
    message.dateTime = ulvox::MessageTime(std::chrono::seconds(1'700'000'000 + index));
    message.status = ulvox::MessageStatus::delivered;
    return message;
}

struct SeedJob {
    int count = 0;
    ulvox::MessageInsertContext context;

    void operator()(ulvox::SqlDatabase& database) const {
        ulvox::SqlTransaction transaction(database);
        for (int index = 0; index < count; ++index) {
            ulvox::MessageRows::insertInJob(database, seededMessage(index), context);
        }
        transaction.commit();
    }
};

QCoro::Task<void> seedHistory(std::shared_ptr<ulvox::AppServices> graph, int count) {
    auto database = graph->read<ulvox::DatabaseService>();
    ulvox::MessageInsertContext context;
    context.createdAt = database->messageCreationTimestamp();
    auto seeding = database->run(SeedJob{count, context});
    co_await seeding;
    ::say("seeded: " + std::to_string(count));
}

// Asks the relay channel as the application would, from the event loop.
QCoro::Task<void> registerRelayStart(ulvox::PlatformChannels& channels) {
    const ulvox::MethodChannel relay(channels, "com.ulvoxen/relay");
    try {
        auto enabling = relay.invokeMethod("setBackground", ulvox::Value(ulvox::ValueMap{{"enabled", true}}));
        co_await enabling;
        auto asking = relay.invokeMethod("backgroundLaunchRegistered");
        const ulvox::Value registered = co_await asking;
        say(std::string("relay: registered ") + (registered == ulvox::Value(true) ? "true" : "false"));
    } catch (const std::exception& error) {
        say(std::string("relay: failed ") + error.what());
    }
}

}  // namespace ulvox::probe_seed

int main(int argc, char** argv) {
    ulvox::configureProcessHeap();
    const bool restart = qgetenv("ULVOXEN_PROBE_RESTART") == "1";
    bool restarted = false;
    const int seed = qEnvironmentVariableIsSet("ULVOXEN_PROBE_SEED_MESSAGES")
                         ? qEnvironmentVariableIntValue("ULVOXEN_PROBE_SEED_MESSAGES")
                         : -1;
    std::optional<ulvox::SharedResult<void>> seeding;
    ulvox::ShellHooks hooks;
    const QByteArray lanAddress = qgetenv("ULVOXEN_PROBE_LAN_ADDRESS");
    if (!lanAddress.isEmpty()) hooks.lanAddress = lanAddress.toStdString();
    hooks.windowCreated = [&](ulvox::ShellWindow& screens) {
        QObject::connect(&screens, &ulvox::ShellWindow::shownChanged, &screens, [&screens, restart, &restarted] {
            say(std::string("shown: ") + shownName(screens.shown()));
            auto* failure = screens.failureController();
            if (failure == nullptr) return;
            say(std::string("failure: retry=") + (failure->retryShown() ? "1" : "0") +
                " restart=" + (failure->restartShown() ? "1" : "0") + " text=" + failure->failure().errorText);
            if (restart && !restarted && failure->restartShown()) {
                restarted = true;
                QTimer::singleShot(0, failure, [failure] { failure->restartWithoutHistory(); });
            }
        });
        QObject::connect(
            &screens, &ulvox::ShellWindow::rootPageChanged, &screens, [&screens, seed, &seeding](const QString& page) {
                say("root: " + page.toStdString());
                if (seed < 0 || seeding || page == QStringLiteral("spinner")) return;
                seeding = ulvox::SharedResult<void>::fromTask(ulvox::probe_seed::seedHistory(screens.graph(), seed));
            });
    };
    std::optional<ulvox::SharedResult<void>> relay;
    if (qgetenv("ULVOXEN_PROBE_RELAY") == "1") {
        hooks.channelsReady = [&relay](ulvox::PlatformChannels& channels) {
            relay = ulvox::SharedResult<void>::fromTask(ulvox::probe_seed::registerRelayStart(channels));
        };
    }
    return ulvox::runUlvoxen(argc, argv, hooks);
}
