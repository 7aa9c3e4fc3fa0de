// Doubles shared by the hotspot tests: the native shell's side of the
// hotspot channel, and values of the hotspot rules.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/hotspot_parameters.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"

namespace ulvox::test {

inline std::string hotspotToken(char fill) { return std::string(24, fill); }

inline HotspotParameters hotspotParameters() { return HotspotParameters("Ulvoxen 12", "password1", "192.168.49.1", 41000); }

inline Value textList(std::vector<std::string> texts) {
    Value::List list;
    for (auto& text : texts) list.emplace_back(std::move(text));
    return Value(std::move(list));
}

inline Value hostAnswer(std::string ssid, std::string password, std::vector<std::string> addresses) {
    return Value(
        ValueMap{{"ssid", std::move(ssid)}, {"password", std::move(password)}, {"addresses", textList(addresses)}});
}

// The shell keeps the channel's contract: it records each call, answers the
// scripted value of its method, fails a given number of calls of a method
// with a platform failure ("<method> refused"), and holds a method's answers
// until the test releases them.
struct HotspotShellDouble {
    std::vector<std::string> calls;
    std::map<std::string, Value> arguments;
    std::map<std::string, Value> answers{
        {"state", Value(ValueMap{{"canHost", true}, {"canJoin", true}})},
        {"host", hostAnswer("Ulvoxen 12", "password1", {"192.168.49.1"})},
        {"join", Value(ValueMap{{"proxyPort", 40000}, {"proxySecret", Bytes(32, 7)}})},
    };
    std::map<std::string, int> failures;
    std::map<std::string, SharedResult<void>> holds;
    bool stateError = false;
    // Thrown once by the next call of the method, instead of its answer.
    std::map<std::string, std::exception_ptr> errors;

    void hold(const std::string& method) { holds[method] = SharedResult<void>(); }
    void release(const std::string& method) {
        const auto found = holds.find(method);
        if (found == holds.end()) return;
        const SharedResult<void> gate = found->second;
        holds.erase(found);
        gate.complete();
    }

    PlatformChannelHandler handler() {
        return [this](std::string method, Value argument) -> QCoro::Task<Value> {
            calls.push_back(method);
            arguments[method] = argument;
            if (const auto held = holds.find(method); held != holds.end()) {
                const SharedResult<void> gate = held->second;
                co_await gate;
            }
            if (auto& count = failures[method]; count > 0) {
                --count;
                throw PlatformException("refused", method + " refused");
            }
            if (const auto error = errors.find(method); error != errors.end()) {
                const std::exception_ptr thrown = error->second;
                errors.erase(error);
                std::rethrow_exception(thrown);
            }
            if (method == "state" && stateError) throw StateError("Shell state broken");
            const auto answer = answers.find(method);
            co_return answer == answers.end() ? Value() : answer->second;
        };
    }
};

}  // namespace ulvox::test
