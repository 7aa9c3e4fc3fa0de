// The native side of "fr.korvaldi.ulvoxen/monitor_recordings" as the tests
// script it: every call is recorded; an answer is a value, a refusal, or a
// pending result the test settles later.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"

namespace ulvox::test {

struct RecordedCall {
    std::string method;
    Value arguments;
};

class ScriptedRecordingsChannel {
public:
    using Answer = std::function<Value(const Value& arguments)>;

    explicit ScriptedRecordingsChannel(PlatformChannels& channels,
                                       std::string name = "fr.korvaldi.ulvoxen/monitor_recordings") {
        channels.setNativeHandler(name, [this](std::string method, Value arguments) -> QCoro::Task<Value> {
            calls.push_back({method, arguments});
            if (auto held = held_.find(method); held != held_.end()) {
                auto pending = held->second;
                held_.erase(held);
                Value answer = co_await pending;
                co_return answer;
            }
            auto scripted = answers.find(method);
            if (scripted == answers.end()) throw MissingPluginException("monitor_recordings", method);
            co_return scripted->second(arguments);
        });
    }

    // The next call of `method` waits for the result the test settles.
    SharedResult<Value> hold(const std::string& method) {
        SharedResult<Value> pending;
        held_[method] = pending;
        return pending;
    }

    std::vector<std::string> methods() const {
        std::vector<std::string> names;
        for (const auto& call : calls) names.push_back(call.method);
        return names;
    }

    std::map<std::string, Answer> answers;
    std::vector<RecordedCall> calls;

private:
    std::map<std::string, SharedResult<Value>> held_;
};

// The reply map with every entry of `binding` and `extra` over it.
inline Value echoed(const Value& arguments, ValueMap extra) {
    ValueMap reply;
    for (const char* key : {"version", "requestToken", "fileId", "recordingKind", "playerToken", "kind"}) {
        if (const Value* value = arguments.asMap().find(key)) reply.set(key, *value);
    }
    for (const auto& [key, value] : extra) reply.set(key, value);
    return Value(std::move(reply));
}

}  // namespace ulvox::test
