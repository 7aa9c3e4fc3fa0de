// A recording output the tests script: its record, file, length and digest
// are plain values a test changes between the steps it looks at, and it
// counts what the store asked of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_files.h"

namespace ulvox::test {

class FakeReadLease final : public MonitorRecordingReadLease {
public:
    Value nativeFields() const override {
        if (closed) throw StateError("Native recording read loan retired");
        return MonitorRecordingNativeLoan{"acct", "binding", 10, 7}.nativeFields();
    }
    void confirmNativeClosed() override { closed = true; }
    bool isNativeClosed() const override { return closed; }
    bool closed = false;
};

class FakeRecordingOutput final : public MonitorRecordingOutput {
public:
    explicit FakeRecordingOutput(MonitorRecording recording, std::string path = "/rec/audio.m4a")
        : record(std::move(recording)), path(std::move(path)) {}

    const MonitorRecording& recording() const override { return record; }
    const std::string& file() const override { return path; }
    QCoro::Task<std::int64_t> sealClosedLength() override {
        ++seals;
        co_return bytes;
    }
    QCoro::Task<std::int64_t> protectClosed(PurposeTest, std::string digestGiven, std::int64_t size) override {
        protectedWith.push_back(digestGiven + ":" + std::to_string(size));
        co_return size;
    }
    QCoro::Task<std::int64_t> length() override {
        const std::int64_t now = bytes;
        if (afterLength) afterLength();
        co_return now;
    }
    // A copy: QCoro's co_return moves out of a non-const lvalue.
    QCoro::Task<std::string> digest() override { co_return std::string(sha256); }
    std::string closedFile() const override {
        if (!closed) throw StateError("Native recording not closed");
        return path;
    }
    QCoro::Task<void> prepareInspection(PurposeTest) override { co_return; }
    QCoro::Task<void> preparePlayback(MonitorRecording, PurposeTest) override {
        ++playbacks;
        co_return;
    }
    QCoro::Task<void> retirePlayback() override {
        ++retiredPlaybacks;
        co_return;
    }
    QCoro::Task<void> deleteFiles() override {
        ++deletions;
        co_return;
    }
    bool canAcquireNative() const override { return !closed; }
    bool isNativeOwned() const override { return nativeOwned; }
    std::string claimNativeOutput() override {
        nativeOwned = true;
        return path;
    }
    MonitorRecordingNativeLoan nativeRecordingLoan() const override { return {"acct", "binding", 10, 7}; }
    void confirmNativeClosed() override {
        nativeOwned = false;
        closed = true;
    }
    std::shared_ptr<MonitorRecordingReadLease> claimNativeRead() override {
        lease = std::make_shared<FakeReadLease>();
        return lease;
    }

    MonitorRecording record;
    std::string path;
    std::int64_t bytes = 1000;
    std::string sha256 = std::string(64, 'a');
    bool closed = true;
    bool nativeOwned = false;
    std::function<void()> afterLength;
    std::shared_ptr<FakeReadLease> lease;
    std::vector<std::string> protectedWith;
    int seals = 0;
    int playbacks = 0;
    int retiredPlaybacks = 0;
    int deletions = 0;
};

}  // namespace ulvox::test
