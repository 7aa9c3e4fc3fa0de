// Named method channels between the application and the native shell that
// hosts it. A call carries a method name and one argument value and answers
// one value; calls go both ways:
//   - the application invokes methods that the shell's handlers answer
//     (MethodChannel::invokeMethod);
//   - the shell invokes methods that the application's handlers answer
//     (PlatformChannels::invokeApplication), always delivered as a queued
//     event of the loop, never inside the shell's own call.
// A channel without a handler on the other side fails the call with
// MissingPluginException; only callers that may go without the native side
// use invokeIgnoringMissing. A boolean answer is true only when it is the
// boolean true (answeredTrue).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

// No handler is registered for the channel on the answering side. Its text:
// "No implementation found for method <method> on channel <channel>".
class MissingPluginException : public Error {
public:
    MissingPluginException(const std::string& channel, const std::string& method)
        : Error("No implementation found for method " + method + " on channel " + channel) {}
};

// A handler refused the call. The code is a short fixed token; the message
// is the handler's own text; the details, null by default, are a value the
// handler adds (a native side that let go of a file says so there).
class PlatformException : public Error {
public:
    PlatformException(std::string code, const std::string& message, Value details = {})
        : Error(message), m_code(std::move(code)), m_details(std::move(details)) {}
    const std::string& code() const { return m_code; }
    const Value& details() const { return m_details; }

private:
    std::string m_code;
    Value m_details;
};

// Answers the calls of one channel: the method name and its argument value.
// An exception of the handler reaches the caller unchanged.
using PlatformChannelHandler = std::function<QCoro::Task<Value>(std::string method, Value arguments)>;

// A boolean answer counts as true only when it is exactly the boolean true.
bool answeredTrue(const Value& answer);

// The meeting point of both sides: per channel name, the shell's handler
// and the application's handler. Lives as long as the shell.
class PlatformChannels {
public:
    PlatformChannels();
    PlatformChannels(const PlatformChannels&) = delete;
    PlatformChannels& operator=(const PlatformChannels&) = delete;
    ~PlatformChannels();

    // The shell's side; an empty handler removes it.
    void setNativeHandler(const std::string& channel, PlatformChannelHandler handler);
    // The application's side; an empty handler removes it.
    void setApplicationHandler(const std::string& channel, PlatformChannelHandler handler);
    bool hasNativeHandler(const std::string& channel) const;

    // A call of the application, answered by the shell's handler.
    QCoro::Task<Value> invokeNative(std::string channel, std::string method, Value arguments);
    // A call of the shell, answered by the application's handler after the
    // loop turned once.
    QCoro::Task<Value> invokeApplication(std::string channel, std::string method, Value arguments);

private:
    struct Handlers;
    std::shared_ptr<Handlers> m_handlers;
};

// One named channel as the application sees it.
class MethodChannel {
public:
    MethodChannel(PlatformChannels& channels, std::string name) : m_channels(&channels), m_name(std::move(name)) {}

    const std::string& name() const { return m_name; }

    QCoro::Task<Value> invokeMethod(std::string method, Value arguments = {}) const;
    // invokeMethod(), answering whether the answer was exactly true.
    QCoro::Task<bool> invokeFlag(std::string method, Value arguments = {}) const;
    // invokeMethod() for a native side that may be missing: a missing handler
    // is logged and answers null; every other failure passes.
    QCoro::Task<Value> invokeIgnoringMissing(std::string method, Value arguments = {}) const;
    // Answers the shell's calls on this channel; an empty handler removes it.
    void setMethodCallHandler(PlatformChannelHandler handler) const;

private:
    PlatformChannels* m_channels;
    std::string m_name;
};

// The application's own channel names.
inline constexpr const char* kNativeUtilsChannel = "com.ulvoxen/native_utils";
inline constexpr const char* kDiscoveryChannel = "fr.korvaldi.ulvoxen/discovery";
inline constexpr const char* kRelayChannel = "com.ulvoxen/relay";
inline constexpr const char* kApplicationLockWindowChannel = "com.ulvoxen/application_lock_window";
inline constexpr const char* kNotificationActionsChannel = "fr.korvaldi.ulvoxen/notification_actions";

}  // namespace ulvox
