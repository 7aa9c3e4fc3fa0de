/*
 * Answers the native key-file methods from memory. install() routes the channel to answer(), which
 * counts the call, fails if told to, and otherwise picks the method by name.
 */
#include "ulvoxen_app/storage/testing/native_key_files_fake.h"

#include <utility>

namespace ulvox::test {

void FakeNativeKeyFiles::install(PlatformChannels& channels) {
    // The handler holds a bare `this`, so this object must outlive the calls made through the
    // channel.
    channels.setNativeHandler(kNativeUtilsChannel, [this](std::string method, Value arguments) {
        return answer(std::move(method), std::move(arguments));
    });
}

QCoro::Task<Value> FakeNativeKeyFiles::answer(std::string method, Value arguments) {
    // Counted first, so failed calls and unknown methods show up in `calls` too.
    ++calls[method];
    if (failing) throw PlatformException("unavailable", "Native key files unavailable");
    if (method == "readHistoryKeyFile") co_return historyKey ? Value(*historyKey) : Value();
    if (method == "storeHistoryKeyFile") {
        // A dropped store still answers as a kept one does; only a later read, returning the old
        // key or none, tells them apart.
        if (!dropStores) historyKey = arguments.asBytes();
        co_return Value();
    }
    if (method == "readDeferredPrekeyFile") {
        const auto found = slots.find(arguments["slot"].asText());
        co_return found == slots.end() ? Value() : Value(found->second);
    }
    if (method == "storeDeferredPrekeyFile") {
        if (!dropStores) slots[arguments["slot"].asText()] = arguments["bytes"].asBytes();
        co_return Value();
    }
    if (method == "removeDeferredPrekeyFile") {
        slots.erase(arguments["slot"].asText());
        co_return Value();
    }
    if (method == "prepareDeferredPrekeyFiles") {
        // A copy: co_return of a member would move it out.
        Value answer = prepareAnswer;
        co_return answer;
    }
    if (method == "eraseDeferredPrekeyFiles") {
        slots.clear();
        co_return Value();
    }
    if (method == "eraseLocalPrivateKeyDirectories") {
        historyKey.reset();
        slots.clear();
        co_return Value();
    }
    throw MissingPluginException(kNativeUtilsChannel, method);
}

}  // namespace ulvox::test
