// What the bubble tests share: the messaging's transfer facts as the test
// sets them, and messages of each kind.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/screens/bubbles/file_transfer_view.h"

namespace ulvox::test {

// Answers the bubble's transfer questions from plain fields and writes each request to `log` as
// one line, so a test can compare the calls and their order at once. Nothing is really cancelled,
// resent or accepted.
class BubbleTransfers final : public FileTransferView {
public:
    std::map<std::string, FileTransferFacts> facts_;
    std::vector<std::string> log;
    bool expired = false;
    // While set, the expiry answer comes from this gate instead of `expired`, which lets a test
    // act during the wait.
    std::optional<SharedResult<bool>> expiryGate;

    // An unknown id gives default facts, so a test needs to set only what it cares about.
    FileTransferFacts facts(const std::string& uniqueId) const override {
        const auto found = facts_.find(uniqueId);
        return found == facts_.end() ? FileTransferFacts{} : found->second;
    }
    QCoro::Task<void> cancelFile(std::string uniqueId) override {
        log.push_back("cancel " + uniqueId);
        co_return;
    }
    QCoro::Task<void> retryMessage(Message message, bool resendExpired) override {
        log.push_back("retry " + message.uniqueId + (resendExpired ? " expired" : ""));
        co_return;
    }
    // The question is logged before any wait, so it shows in `log` while the answer is still held
    // back. The local copy keeps the awaited result in this frame even if the test resets or
    // replaces expiryGate.
    QCoro::Task<bool> isDeferredTextExpired(Message message) override {
        log.push_back("expired? " + message.uniqueId);
        if (expiryGate) {
            const SharedResult<bool> gate = *expiryGate;
            co_return co_await gate;
        }
        co_return expired;
    }
    QCoro::Task<void> acceptLargeFile(std::string uniqueId) override {
        log.push_back("accept " + uniqueId);
        co_return;
    }
    // Announces the change as well; writing to facts_ directly would stay silent.
    void set(const std::string& uniqueId, FileTransferFacts facts) {
        facts_[uniqueId] = std::move(facts);
        Q_EMIT changed();
    }
};

// A file from the peer. The name also forms the path, so "a.pdf" is stored at "/files/a.pdf", and
// an empty name still leaves a path set.
inline Message bubbleFileMessage(std::string uniqueId, std::string name, std::optional<std::int64_t> size) {
    Message message;
    message.uniqueId = std::move(uniqueId);
    message.messageType = MessageType::file;
    message.fromDeviceId = "device-peer";
    message.fromDisplayName = "Ann";
    message.toDeviceId = "device-me";
    message.toDisplayName = "Me";
    message.fileName = name;
    message.filePath = "/files/" + name;
    message.fileSize = size;
    message.status = MessageStatus::decrypted;
    message.dateTime = MessageTime(std::chrono::microseconds(1'714'566'645'000'000));
    return message;
}

// `sent` swaps both ends and picks the status: sent for an own message, decrypted for a received
// one.
inline Message bubbleTextMessage(std::string uniqueId, std::string text, bool sent) {
    Message message;
    message.uniqueId = std::move(uniqueId);
    message.messageType = MessageType::text;
    message.message = std::move(text);
    message.sent = sent;
    message.fromDeviceId = sent ? "device-me" : "device-peer";
    message.fromDisplayName = sent ? "Me" : "Ann";
    message.toDeviceId = sent ? "device-peer" : "device-me";
    message.toDisplayName = sent ? "Ann" : "Me";
    message.status = sent ? MessageStatus::sent : MessageStatus::decrypted;
    message.dateTime = MessageTime(std::chrono::microseconds(1'714'566'645'000'000));
    return message;
}

}  // namespace ulvox::test
