// An in-memory native shell for the key files of "com.ulvoxen/native_utils":
// the wrapped history key file and the deferred-prekey slot files, with
// stores that can be dropped or fail, and a count of every call.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <QCoroTask>

#include "ulvox_protocol/value.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"

namespace ulvox::test {

class FakeNativeKeyFiles {
public:
    // Answers the channel's methods from now on.
    void install(PlatformChannels& channels);
    QCoro::Task<Value> answer(std::string method, Value arguments);

    std::optional<Bytes> historyKey;
    std::map<std::string, Bytes> slots;
    std::map<std::string, int> calls;
    Value prepareAnswer = Value(true);
    bool dropStores = false;
    bool failing = false;
};

}  // namespace ulvox::test
