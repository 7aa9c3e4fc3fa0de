// BitchatRuntimeHost: what the companions of the discovery runtime (the
// persona scope, the discovery run and its generations) may ask of it.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <span>

#include "ulvoxen_app/bitchat/runtime/bitchat_runtime_ports.h"

namespace ulvox {
class TimerFactory;
}

namespace ulvox::bitchat {

class BitchatDiscoveryRun;
class BitchatPersonaScope;

class BitchatRuntimeHost {
public:
    virtual ~BitchatRuntimeHost() = default;

    virtual bool current() = 0;
    virtual BitchatRuntimeMode& mode() = 0;
    virtual BitchatRuntimeTransport& transport() = 0;
    virtual DatabaseService& database() = 0;
    // The room as the runtime's `room` accessor answers it.
    virtual std::shared_ptr<BitchatRoom> room() = 0;
    virtual std::shared_ptr<BitchatPersonaScope> scope() = 0;
    virtual std::shared_ptr<BitchatDiscoveryRun> run() = 0;
    virtual const std::shared_ptr<BitchatIngressDiagnostics>& diagnostics() = 0;
    virtual const BitchatMediaOptimizer& imagePreparer() = 0;
    virtual const BitchatMediaOptimizer& voicePreparer() = 0;
    virtual const BitchatPrivateSide& privateSide() = 0;
    virtual const BitchatRelayFactory& relayFactory() = 0;
    // None when the runtime was given no timers.
    virtual TimerFactory* timers() = 0;
    virtual std::int64_t wallClockMilliseconds() = 0;
    virtual void random(std::span<std::uint8_t> out) = 0;
    // Tells the runtime's listeners.
    virtual void notify() = 0;
    // The runtime fails until retry.
    virtual void fail(std::exception_ptr error) = 0;
    // Logs a tolerated failure; the runtime goes on.
    virtual void report(std::exception_ptr error) = 0;
};

}  // namespace ulvox::bitchat
