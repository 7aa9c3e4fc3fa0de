// ApplicationLockWindow: what the application lock asks of the window that
// shows the application: an identity token (so that an attempt notices a
// replaced window), protection while the lock is on, and the paint tickets
// that let the content show again only after a frame drawn in the present
// lock state reached the screen. The shell answers these for its window;
// ChannelApplicationLockWindow asks it over "com.ulvoxen/application_lock_window".
#pragma once

#include <optional>

#include <QCoroFwd>
#include <QString>

namespace ulvox {

class ApplicationLockWindow {
public:
    virtual ~ApplicationLockWindow() = default;

    // A text identifying the application window, or nothing.
    virtual QCoro::Task<std::optional<QString>> identity() = 0;
    // True only when the shell confirmed the protection state.
    virtual QCoro::Task<bool> protect(QString window, bool enabled) = 0;
    // A ticket for the next painted frame, or nothing.
    virtual QCoro::Task<std::optional<QString>> ticket() = 0;
    // True only when a frame drawn after the ticket was requested has been
    // put on the screen.
    virtual QCoro::Task<bool> painted(QString ticket) = 0;
    // Whether the shell also keeps screenshots of the window from being
    // taken; no shell on this platform does.
    virtual QCoro::Task<bool> screenshotsBlocked();
};

class PlatformChannels;

// The bridge over the shell's channel. It keeps no state: every answer is
// the shell's. A failed call (no handler, a refusal) reaches the caller; a
// boolean answer counts only when it is exactly true, and an identity or
// ticket that is no text counts as none.
class ChannelApplicationLockWindow final : public ApplicationLockWindow {
public:
    // `channels` outlives the bridge.
    explicit ChannelApplicationLockWindow(PlatformChannels& channels) : m_channels(&channels) {}

    QCoro::Task<std::optional<QString>> identity() override;
    QCoro::Task<bool> protect(QString window, bool enabled) override;
    QCoro::Task<std::optional<QString>> ticket() override;
    QCoro::Task<bool> painted(QString ticket) override;

private:
    PlatformChannels* m_channels;
};

}  // namespace ulvox
