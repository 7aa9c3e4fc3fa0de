// BitchatDiscoveryRuntime: the one owner of everything Bitchat in the
// application. It binds itself to the transport service as the Bitchat
// owner, watches the account's Bitchat mode, the history database, the
// Bluetooth transport and the transport's maintenance, and keeps alive,
// through one serial change loop, exactly the parts that may exist: the
// public room, the persona scope and one discovery run over Bluetooth, which
// owns one discovery generation per persona generation.
//
// The runtime is a coordinator: the change loop, the persona scope, the run,
// the generations with their receive path, write path, announcements and
// voice budget are companions in files of their own; they reach the runtime
// through the narrow BitchatRuntimeHost.
//
// It has no timer of its own. A failure of the loop, of a generation's job
// or of maintenance marks it `failed`: everything is retired and nothing
// restarts until `retry`.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QMetaObject>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bitchat/bitchat_ingress_diagnostics.h"
#include "ulvox_transport/bitchat/bitchat_presence.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_runtime_ports.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"

namespace ulvox {
class TimerFactory;
}

namespace ulvox::bitchat {

class BitchatChangeLoop;
class BitchatDiscoveryRun;
class BitchatPersonaCycle;
class BitchatPersonaScope;
class BitchatRuntimeCore;

// Logs a tolerated failure.
using BitchatRuntimeErrorSink = std::function<void(const std::string& text)>;

// The notification side: a new private notice, and a request to re-read them.
struct BitchatRuntimeNotices {
    std::function<void(std::string owner, std::string persona, std::string noise, std::string messageId)>
        privateNotice;
    std::function<void()> refresh;
};

// What tests and the composition root inject.
struct BitchatRuntimeOptions {
    BitchatRoomFactory roomFactory;
    // The inert private side when empty.
    BitchatPrivateSide privateSide;
    // No relay when empty.
    BitchatRelayFactory relayFactory;
    // Whole milliseconds since the epoch, for packet timestamps.
    std::function<std::int64_t()> wallClock;
    // Fills the buffer with secure random bytes (fragment ids, delays).
    std::function<void(std::span<std::uint8_t>)> random;
    // The timers of the public tunnel's delays; no public tunnel when none.
    TimerFactory* timers = nullptr;
};

class BitchatDiscoveryRuntime : public AppComponent {
    Q_OBJECT
public:
    static constexpr const char* kForeignGraph = "Bitchat requires its original account graph";

    // ArgumentError kForeignGraph unless the mode was made in `services`
    // over this transport, and the transport is the one registered there.
    BitchatDiscoveryRuntime(BitchatMediaOptimizer imagePreparer, std::shared_ptr<BitchatRuntimeMode> mode,
                            BitchatRuntimeErrorSink reportError, BitchatRuntimeNotices notices,
                            AppServices& services, std::shared_ptr<BitchatRuntimeTransport> transport,
                            BitchatMediaOptimizer voicePreparer, BitchatRuntimeOptions options);
    ~BitchatDiscoveryRuntime() override;

    // Binds (StateError "Original Bitchat owner unavailable" passes on) and
    // starts watching; later calls do nothing.
    void onInit() override;
    // Closes everything; repeated calls share one completion unless it failed.
    QCoro::Task<void> onClose() override;
    SharedResult<void> close();
    // Clears a failure and restarts; concurrent calls share one completion.
    SharedResult<void> retry();

    bool current();
    // Current, with a run whose active generation is current.
    bool running();
    bool failed() const;
    // A retry is running (the screens show it in progress); the runtime
    // notifies when it starts and when it ends.
    bool retrying() const;
    // The room while the runtime is current, reading is allowed and the
    // room is current.
    std::shared_ptr<BitchatRoom> room();
    // The active generation's people whom the room allows as authors.
    std::vector<BitchatPerson> people();
    std::optional<BitchatPerson> publicConversationPerson(const std::string& author);
    std::shared_ptr<BitchatPersonaCycle> borrowedPersonas();
    const std::shared_ptr<BitchatIngressDiagnostics>& diagnostics() const;
    const BitchatRuntimeNotices& notices() const { return m_notices; }
    const std::shared_ptr<BitchatRuntimeMode>& mode() const { return m_mode; }

    // The parts, for the screens' tests and diagnosis.
    std::shared_ptr<BitchatDiscoveryRun> activeRun() const;
    std::shared_ptr<BitchatPersonaScope> personaScope() const;

private:
    friend class BitchatRuntimeCore;

    // The lifecycle's own close, once everything is closed.
    void finishClose();

    std::shared_ptr<BitchatRuntimeMode> m_mode;
    BitchatRuntimeNotices m_notices;
    std::shared_ptr<BitchatRuntimeCore> m_core;
};

}  // namespace ulvox::bitchat
