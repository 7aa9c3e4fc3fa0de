// RelayPlatform: the bridge to a desktop shell that keeps the application
// running as a background relay, over the channel "com.ulvoxen/relay". It
// reports whether the computer runs on external power, is told when the
// relay is active, registers the application to start hidden at log-in and
// tells whether this process was started that way.
//
// Supported only where a desktop shell offers the channel (Windows and
// Linux). An unsupported bridge answers `powered` with nothing and
// `setActive` with false without calling, and never emits `changes`; the
// background-launch calls are sent either way, and a missing handler fails
// them with the channel's error.
#pragma once

#include <optional>
#include <string>

#include <QCoroFwd>
#include <QObject>

#include "ulvoxen_app/kernel/platform/platform_channels.h"

namespace ulvox {

class RelayPlatform : public QObject {
    Q_OBJECT
public:
    static constexpr bool kSupportedHere =
#if defined(Q_OS_WIN) || defined(Q_OS_LINUX)
        true;
#else
        false;
#endif

    explicit RelayPlatform(PlatformChannels& channels, bool supported = kSupportedHere);
    ~RelayPlatform() override;

    bool supported() const { return m_supported; }
    bool disposed() const { return m_disposed; }

    // Whether the computer runs on external power; none when the shell does
    // not know. The first call installs the handler of the shell's calls.
    QCoro::Task<std::optional<bool>> powered();
    QCoro::Task<bool> setActive(bool active);
    QCoro::Task<bool> setBackground(bool enabled, std::optional<std::string> reason = std::nullopt);
    QCoro::Task<void> cancelBackgroundEnable();
    QCoro::Task<bool> isHiddenLaunch();
    QCoro::Task<bool> claimHiddenExit();
    QCoro::Task<bool> backgroundLaunchRegistered();
    // Switches the relay off (when supported), removes the handler and ends
    // `changes`; a failed switch-off passes on after both.
    QCoro::Task<void> dispose();

Q_SIGNALS:
    // The shell's power state changed; never after dispose().
    void changes();

private:
    void installHandler();
    void removeHandler();

    MethodChannel m_channel;
    const bool m_supported;
    bool m_handlerInstalled = false;
    bool m_disposed = false;
};

}  // namespace ulvox
