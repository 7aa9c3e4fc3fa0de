// The native Bitchat advertising channel ("com.ulvoxen.ble.bitchat.advertising"):
// named method calls with a map of text arguments, answered by the native
// shell, which serves the Bitchat GATT service and advertises it. Linux has
// no native side for it, so the platform backend is built without one and
// its Bitchat peripheral never starts; tests use an in-memory channel that
// keeps the same method contract.
//
// BitchatChannelRequests tracks the requests of one owner until they
// settle, so that a close can wait for all of them. A request is bounded
// to 10 seconds, like the radio's peripheral commands: a native side that
// never answers fails the request instead of holding every close forever.
//
// BitchatNativeClose is one owner's native close of what its token names
// (an advertising's stop, a service's close), sent as a tracked request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

class TimerFactory;

inline constexpr const char* kBitchatAdvertisingChannel = "com.ulvoxen.ble.bitchat.advertising";
inline constexpr const char* kBitchatChannelTimedOut = "Bitchat advertising request timed out";

class BitchatAdvertisingChannel {
public:
    virtual ~BitchatAdvertisingChannel();
    // The native answer: a value, or null for nothing. A channel failure is
    // thrown as it is.
    virtual QCoro::Task<Value> invokeMethod(std::string method, ValueMap arguments) = 0;
};

class BitchatChannelRequests {
public:
    BitchatChannelRequests(BitchatAdvertisingChannel& channel, TimerFactory& timers);
    ~BitchatChannelRequests();
    BitchatChannelRequests(const BitchatChannelRequests&) = delete;
    BitchatChannelRequests& operator=(const BitchatChannelRequests&) = delete;

    // Sends the request; tracked until it settles.
    SharedResult<Value> send(std::string method, ValueMap arguments);
    bool isEmpty() const { return m_state->pending.empty(); }
    // Completes when no request is in flight, however many come meanwhile;
    // their failures are ignored here.
    QCoro::Task<void> drain();

private:
    struct State {
        std::uint64_t nextId = 1;
        std::map<std::uint64_t, SharedResult<Value>> pending;
    };

    BitchatAdvertisingChannel& m_channel;
    TimerFactory& m_timers;
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// Every close shares one native request; only once that request has failed
// does a retry send another, in the retry form, so the native side can tell
// a retry from a first close.
class BitchatNativeClose {
public:
    // The native methods of the close and of its retry, and the FormatError
    // message of an answer other than null.
    BitchatNativeClose(const char* method, const char* retryMethod, const char* invalidAnswer);

    QCoro::Task<void> run(BitchatChannelRequests& requests, const std::string& token, bool retry);

private:
    const char* m_method;
    const char* m_retryMethod;
    const char* m_invalidAnswer;
    std::optional<SharedResult<Value>> m_request;
};

// Awaits a request in flight for its end only: its own caller sees its
// failure.
QCoro::Task<void> bitchatRequestSettled(SharedResult<Value> request);

}  // namespace ulvox
