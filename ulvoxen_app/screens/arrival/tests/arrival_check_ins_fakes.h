// Scripted sources for the check-ins page and the creation dialog: the
// cells are plain fields, changed() tells the page as the services would,
// and each operation is recorded and fails when asked to.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_async/async_errors.h"
#include "ulvoxen_app/screens/arrival/arrival_check_ins_controller.h"
#include "ulvoxen_app/screens/arrival/arrival_creation_controller.h"

namespace ulvox::test {

// Stands in for the services behind the check-ins page and the creation dialog, so that tests can
// set state and read back what was asked of it. Tests write the public fields and then call
// changed(), which reaches the controller only while it holds the handle returned by watch().
// Operations append to a list before they may throw, so a failed attempt still shows up there. The
// two builders at the end make received check-ins and an own trip relative to a given protocol
// time.
class FakeCheckInsSource final : public ArrivalCheckInsSource {
public:
    ArrivalCheckInsFacts facts() const override { return cells; }
    ProtocolTime now() const override { return clock; }
    QDateTime localNow() const override { return local; }
    std::optional<ArrivalDeliveryIssue> targetIssue(const PrivateTarget& target) const override {
        const auto found = issues.find(target.id());
        if (found == issues.end()) return std::nullopt;
        return found->second;
    }
    std::shared_ptr<void> watch(std::function<void()> changed) override {
        // The caller gets the owning pointer and the fake keeps a weak one. Dropping the handle
        // therefore ends the watch, and changed() then does nothing.
        auto held = std::make_shared<std::function<void()>>(std::move(changed));
        m_listener = held;
        return held;
    }
    QCoro::Task<std::optional<QDateTime>> latestReceivedAt(std::string author) override {
        const auto found = lastMessages.find(author);
        // The explicit optional gives both branches a common type; a bare QDateTime beside nullopt
        // would not compile.
        co_return found == lastMessages.end() ? std::nullopt : std::optional<QDateTime>(found->second);
    }
    QCoro::Task<void> refresh() override { return record("refresh"); }
    QCoro::Task<void> finish(ArrivalState state, TextFor textFor) override {
        // Same 24-letter id as the trip from tripOf(), with 1 where that has 0, so textFor sees a
        // follow-up to that trip.
        const ArrivalCheckIn update(std::string(24, 'T'), 1, state, 0);
        // The text is produced and kept even when `fails` is set, because the failure comes later,
        // in record().
        texts.push_back(textFor(update));
        // Any state other than confirmed is recorded as "cancel".
        return record(state == ArrivalState::confirmed ? "confirm" : "cancel");
    }
    QCoro::Task<void> extend(std::chrono::microseconds duration, TextFor) override {
        // Whole minutes, rounded towards zero: 900 seconds gives "extend 15", and 90 seconds would
        // give "extend 1".
        return record("extend " + std::to_string(std::chrono::duration_cast<std::chrono::minutes>(duration).count()));
    }
    QCoro::Task<void> retry(std::string token) override { return record("retry " + token); }
    QCoro::Task<void> abandon(std::string token) override { return record("abandon " + token); }
    QCoro::Task<void> remove(std::string id) override { return record("remove " + id); }

    void changed() const {
        if (const auto listener = m_listener.lock()) (*listener)();
    }

    ArrivalCheckInsFacts cells;
    ProtocolTime clock{std::chrono::seconds(1'700'000'000)};
    QDateTime local = QDateTime(QDate(2026, 3, 10), QTime(12, 0));
    std::map<std::string, ArrivalDeliveryIssue> issues;
    std::map<std::string, QDateTime> lastMessages;
    std::vector<std::string> calls;
    std::vector<std::string> texts;
    bool fails = false;

private:
    // QCoro tasks start at once, so the call is in the list before the operation returns to its
    // caller. A StateError is kept in the task and comes out where the task is awaited, not at the
    // call.
    QCoro::Task<void> record(std::string call) {
        calls.push_back(std::move(call));
        if (fails) throw StateError("Arrival sender closed");
        co_return;
    }
    std::weak_ptr<std::function<void()>> m_listener;
};

// Source for the creation dialog. One target id can be given an issue through `troubled`, and
// create() keeps its arguments together with the text made from them.
class FakeCreationSource final : public ArrivalCreationSource {
public:
    std::vector<PrivateTarget> availableTargets() const override { return targets; }
    bool restricted() const override { return contactsRestricted; }
    std::optional<ArrivalDeliveryIssue> targetIssue(const PrivateTarget& target) const override {
        if (target.id() == troubled) return ArrivalDeliveryIssue::consent;
        return std::nullopt;
    }
    bool hasVerifiedIdentity(const std::string& contactId) const override {
        return std::find(verified.begin(), verified.end(), contactId) != verified.end();
    }
    // The same names are returned whichever group is asked for.
    std::vector<std::string> joinedMemberNames(const std::string&) const override { return members; }
    std::shared_ptr<void> watch(std::function<void()> changed) override {
        auto held = std::make_shared<std::function<void()>>(std::move(changed));
        m_listener = held;
        return held;
    }
    QCoro::Task<void> create(std::chrono::microseconds duration, std::string note, std::vector<PrivateTarget> chosen,
                             TextFor textFor) override {
        // Stored before the failure check, so a failed creation can be inspected too. The text is
        // built from the duration in seconds: 90 minutes is stored as 90 and passed to textFor as
        // 5400.
        created.push_back({std::chrono::duration_cast<std::chrono::minutes>(duration).count(), note, chosen,
                           textFor(ArrivalCheckIn(std::string(24, 'A'), 0, ArrivalState::active,
                                                  std::chrono::duration_cast<std::chrono::seconds>(duration).count(),
                                                  note))});
        if (fails) throw StateError("Arrival check-in needs attention");
        co_return;
    }

    struct Created {
        std::int64_t minutes;
        std::string note;
        std::vector<PrivateTarget> targets;
        std::string text;
    };

    std::vector<PrivateTarget> targets;
    bool contactsRestricted = false;
    std::string troubled;
    std::vector<std::string> verified;
    std::vector<std::string> members;
    std::vector<Created> created;
    bool fails = false;

private:
    std::weak_ptr<std::function<void()>> m_listener;
};

// A check-in of `id` (a letter repeated to 24) received at `at`, due after `due`.
inline ArrivalReceivedEntry receivedCheckIn(char id, std::string name, ProtocolTime at, std::chrono::seconds due,
                                            ArrivalState state = ArrivalState::active, std::string note = {}) {
    // Only an active check-in carries a due time; a finished one gets 0 whatever `due` says.
    const ArrivalCheckIn update(std::string(24, id), 0, state, state == ArrivalState::active ? due.count() : 0,
                                std::move(note));
    ArrivalOrigin origin;
    origin.author = "author-" + std::string(1, id);
    origin.authorName = std::move(name);
    // The entry's id is the single letter, while the check-in inside has the letter 24 times.
    // Removing uses the short one.
    return {std::string(1, id), std::move(origin), ArrivalWatch::receive(update, at)};
}

// The own trip started at `at`, due after `due`, to Ann and the hikers' group.
inline OutgoingArrival tripOf(ProtocolTime at, std::chrono::seconds due, ArrivalState state = ArrivalState::active,
                              std::string note = {}) {
    // A start in the past makes the trip late: started an hour ago and due after 10 minutes, it is
    // 50 minutes past due.
    const ArrivalCheckIn update(std::string(24, 'T'), 0, state, state == ArrivalState::active ? due.count() : 0,
                                std::move(note));
    return OutgoingArrival(ArrivalWatch::receive(update, at),
                           {PrivateTarget("ann", "Ann"), PrivateTarget("hikers", "Hikers", 3)});
}

}  // namespace ulvox::test
