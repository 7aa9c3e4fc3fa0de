// What the social profile tests share: an in-memory record store that can
// fail a commit before or after it writes and can run a step while a commit
// waits, and a small JPEG for thumbnails.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <QCoroTask>
#include <QTimer>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/social/profile/social_record_store.h"

namespace ulvox::test {

// Puts `side` in twice, high byte first: 100 becomes 0x00 0x64. The defaults give 8 + 13 + 200 + 2
// = 223 bytes. Two different sides give different bytes, which is enough for two thumbnails that
// compare unequal.
inline Bytes smallJpeg(std::uint16_t side = 64, std::size_t padding = 200) {
    Bytes bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 'J', 'F'};
    const Bytes frame{0xFF, 0xC0, 0x00, 0x0B, 0x08, static_cast<std::uint8_t>(side >> 8),
                      static_cast<std::uint8_t>(side), static_cast<std::uint8_t>(side >> 8),
                      static_cast<std::uint8_t>(side), 0x01, 0x01, 0x11, 0x00};
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    bytes.insert(bytes.end(), padding, 0x00);
    bytes.push_back(0xFF);
    bytes.push_back(0xD9);
    return bytes;
}

// Yields to the event loop once, as a database job does.
inline QCoro::Task<void> nextTurn() {
    // The lambda holds a copy that completes the same result. The timer fires only when the event
    // loop runs, so a caller that has not run the loop yet sees its read or commit still waiting.
    SharedResult<void> turn;
    QTimer::singleShot(0, [turn] { turn.complete(); });
    co_await turn;
}

class MemoryRecordStore final : public SocialRecordStore {
public:
    // `beforeWrite` throws with the records unchanged. `afterWrite` throws once they have changed,
    // the case that commitRecord settles by reading back.
    enum class Failure { none, beforeWrite, afterWrite };

    QCoro::Task<std::optional<std::string>> read(std::string nameSpace, std::string id) override {
        co_await nextTurn();
        ++reads;
        if (failReads) throw StateError("Record unreadable");
        const auto found = records.find({nameSpace, id});
        if (found == records.end()) co_return std::nullopt;
        // A copy: the task's return moves from what it is given.
        std::optional<std::string> text = found->second;
        co_return text;
    }

    QCoro::Task<void> commit(std::string nameSpace, FeatureUpserts upserts, FeatureDeletes deletes,
                             AdmissionCheck canCommit) override {
        co_await nextTurn();
        // The hook is taken out before it runs, so it runs for one commit and may install itself
        // again. It comes before the first guard check, so a policy change made in it refuses this
        // commit.
        if (duringCommit) std::exchange(duringCommit, nullptr)();
        if (!admits(canCommit)) throw FeatureAdmissionCancelled();
        // One commit uses up the chosen failure. A commit refused by the check above leaves it set
        // for the next.
        const Failure failure = std::exchange(nextFailure, Failure::none);
        if (failure == Failure::beforeWrite) throw StateError("Disk full");
        // The changes go into a copy, so a refusal at the second check leaves `records` as it was.
        // An id that is both deleted and upserted ends up stored.
        auto changed = records;
        for (const auto& id : deletes) changed.erase({nameSpace, id});
        for (const auto& [id, text] : upserts) changed[{nameSpace, id}] = text;
        if (!admits(canCommit)) throw FeatureAdmissionCancelled();
        records = std::move(changed);
        ++commits;
        if (failure == Failure::afterWrite) throw StateError("Commit reply lost");
    }

    // Its own address is the identity, so two stores count as two databases.
    const void* database() const override { return this; }

    // Looks without yielding, without counting a read and regardless of `failReads`, so it also
    // works inside `duringCommit`.
    std::optional<std::string> stored(const std::string& nameSpace, const std::string& id) const {
        const auto found = records.find({nameSpace, id});
        if (found == records.end()) return std::nullopt;
        return found->second;
    }

    std::map<std::pair<std::string, std::string>, std::string> records;
    Failure nextFailure = Failure::none;
    std::function<void()> duringCommit;
    bool failReads = false;
    int commits = 0;
    int reads = 0;
};

}  // namespace ulvox::test
