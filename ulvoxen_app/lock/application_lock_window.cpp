// The lock window bridge, and its form over the shell's channel.
#include "ulvoxen_app/lock/application_lock_window.h"

#include <QCoroTask>

#include "ulvoxen_app/kernel/platform/platform_channels.h"

namespace ulvox {

namespace {

// An answer of another type, or none, gives nothing, while an empty text still comes back as a
// present, empty string.
std::optional<QString> lockWindowText(const Value& answer) {
    const std::string* text = answer.text();
    if (text == nullptr) return std::nullopt;
    return QString::fromStdString(*text);
}

}  // namespace

// The default for bridges that do not override it; the channel bridge does not, so it answers
// false without asking the shell.
QCoro::Task<bool> ApplicationLockWindow::screenshotsBlocked() { co_return false; }

QCoro::Task<std::optional<QString>> ChannelApplicationLockWindow::identity() {
    const MethodChannel channel(*m_channels, kApplicationLockWindowChannel);
    auto call = channel.invokeMethod("identity");
    const Value answer = co_await std::move(call);
    co_return lockWindowText(answer);
}

// The identity goes along with the flag, so the shell is told which window is meant. Both
// parameters are taken by value because the coroutine frame has to hold them itself once it
// suspends.
QCoro::Task<bool> ChannelApplicationLockWindow::protect(QString window, bool enabled) {
    const MethodChannel channel(*m_channels, kApplicationLockWindowChannel);
    ValueMap arguments;
    arguments.set(Value("window"), Value(window.toStdString()));
    arguments.set(Value("enabled"), Value(enabled));
    auto call = channel.invokeFlag("setProtected", Value(std::move(arguments)));
    const bool answer = co_await std::move(call);
    co_return answer;
}

QCoro::Task<std::optional<QString>> ChannelApplicationLockWindow::ticket() {
    const MethodChannel channel(*m_channels, kApplicationLockWindowChannel);
    auto call = channel.invokeMethod("paintTicket");
    const Value answer = co_await std::move(call);
    co_return lockWindowText(answer);
}

// Expects a ticket obtained earlier from ticket(); it travels as the bare argument, not inside a
// map as in protect().
QCoro::Task<bool> ChannelApplicationLockWindow::painted(QString ticket) {
    const MethodChannel channel(*m_channels, kApplicationLockWindowChannel);
    auto call = channel.invokeFlag("painted", Value(ticket.toStdString()));
    const bool answer = co_await std::move(call);
    co_return answer;
}

}  // namespace ulvox
