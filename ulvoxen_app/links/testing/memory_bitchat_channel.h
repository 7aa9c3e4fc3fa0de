// An in-memory Bitchat advertising channel with the native side's method
// contract, for tests: it records every call and answers from a script per
// method (a value, a failure, or no answer until released). Without a
// script, "claimPeripheral" answers a fresh client token and every other
// method answers nothing (null). Answers arrive through the event loop.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/links/ble/bitchat_advertising_channel.h"

namespace ulvox {

class MemoryBitchatChannel final : public BitchatAdvertisingChannel {
public:
    struct Call {
        std::string method;
        ValueMap arguments;
    };

    // The next call of `method` answers `value`.
    void answerNext(const std::string& method, Value value);
    // The next call of `method` fails with PlatformError(code, message).
    void failNext(const std::string& method, std::string code, std::string message);
    // The next call of `method` waits until releaseHeld(method).
    void holdNext(const std::string& method);
    // Answers the held calls of `method` with `value`.
    void releaseHeld(const std::string& method, Value value = Value());

    const std::vector<Call>& calls() const { return m_calls; }
    std::vector<std::string> methods() const;
    std::size_t count(const std::string& method) const;

    QCoro::Task<Value> invokeMethod(std::string method, ValueMap arguments) override;

private:
    struct Scripted {
        enum class Kind { value, failure, held } kind = Kind::value;
        Value value;
        std::string code;
        std::string message;
    };

    std::map<std::string, std::deque<Scripted>> m_script;
    std::multimap<std::string, SharedResult<Value>> m_held;
    std::vector<Call> m_calls;
};

}  // namespace ulvox
