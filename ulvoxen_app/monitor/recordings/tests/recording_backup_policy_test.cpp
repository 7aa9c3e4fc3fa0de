// The backup exclusion accepts only an answer that repeats the path and
// says it is excluded; a failing call passes unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/monitor/recordings/recording_backup_policy.h"

namespace ulvox {
namespace {

// Drives AppleRecordingBackupPolicy through a channel handler that returns whatever `answer` holds
// at the time of the call. One confirming reply must be accepted, every altered reply must end in
// the same StateError, and finally the handler is removed so that the channel's own exception
// comes through.
TEST(RecordingBackupPolicyTest, OnlyAnAnswerThatConfirmsThePathExcludesIt) {
    PlatformChannels channels;
    Value answer;
    Value asked;
    // Both locals are captured by reference, so assigning `answer` changes the next reply without
    // a new handler.
    channels.setNativeHandler(AppleRecordingBackupPolicy::kChannel,
                              [&](std::string method, Value arguments) -> QCoro::Task<Value> {
                                  EXPECT_EQ(method, "protectRecordings");
                                  asked = arguments;
                                  // A copy: QCoro's co_return moves out of a non-const lvalue.
                                  co_return Value(answer);
                              });
    AppleRecordingBackupPolicy policy(channels);
    auto map = [](Value version, Value path, Value excluded) {
        ValueMap m;
        m.append("version", std::move(version));
        m.append("path", std::move(path));
        m.append("excluded", std::move(excluded));
        return Value(std::move(m));
    };
    answer = map(1, "/r", true);
    test::runTask(policy.protect("/r"));
    EXPECT_EQ(asked, Value(ValueMap{{"version", 1}, {"path", "/r"}}));
    // The first five differ from the accepted reply in a single entry, including its type: the
    // number 1 is not true, and the text "1" is not version 1. The last two are no map at all.
    const std::vector<Value> refused = {map(1, "/other", true), map(2, "/r", true), map(1, "/r", false),
                                        map(1, "/r", 1), map("1", "/r", true), Value(true), Value()};
    for (const auto& wrong : refused) {
        SCOPED_TRACE(wrong.debugString());
        answer = wrong;
        test::expectTaskError<StateError>(policy.protect("/r"), "Recording backup exclusion unavailable");
    }
    // An empty handler leaves the method without an implementation; that error must not be turned
    // into the StateError above.
    channels.setNativeHandler(AppleRecordingBackupPolicy::kChannel, {});
    test::expectTaskError<MissingPluginException>(
        policy.protect("/r"),
        "No implementation found for method protectRecordings on channel fr.korvaldi.ulvoxen/local_media");
}

}  // namespace
}  // namespace ulvox
