// The in-memory native finding service: the other side of the finding
// channel for tests. It answers every method with the echo the host relies
// on (the caller's arguments back, "version" 1 and the method's flag), keeps
// leased work apart by its token and ends it at its "deadlineMs" on its own
// virtual clock, keeps a withdrawal journal that outlives any host, and can
// withhold or falsify a confirmation, fail a close n times, hold a call
// until the test lets it go, or have no handler at all. It also calls the
// application back ("stop", "revoke", "uwbReading", ...) on demand.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/value.h"

namespace ulvox {
class PlatformChannels;
}

namespace ulvox::finding::testing {

class FindingNativeDouble {
public:
    struct Call {
        std::string method;
        ValueMap arguments;
    };
    using Edit = std::function<void(ValueMap& reply, const ValueMap& arguments)>;

    explicit FindingNativeDouble(PlatformChannels& channels, bool installed = true);
    ~FindingNativeDouble();
    FindingNativeDouble(const FindingNativeDouble&) = delete;
    FindingNativeDouble& operator=(const FindingNativeDouble&) = delete;

    void install();
    // The shell without the finding service.
    void uninstall();

    // The state keys of "claim", "state" and "retryRevocations" replies
    // ("clockMs" comes from the clock unless set here).
    ValueMap state;
    std::int64_t clockMs = 5000;
    // Moves the native clock on; leased work whose deadline passed ends.
    void advance(std::int64_t milliseconds);
    bool ended(const std::string& token) const { return m_ended.contains(token); }
    std::optional<std::int64_t> deadlineOf(const std::string& token) const;

    // The journal: durable, its store ready, the pending entries.
    bool durable = true;
    bool storeReady = true;
    std::vector<Value> journal;
    void addWithdrawal(const std::string& account, const std::string& key, const std::string& grant,
                       std::int64_t revision);
    // Whether an acknowledged entry leaves the journal.
    bool dropAcknowledged = true;

    // Every reply of the method passes through the edit (once when `times`).
    void edit(const std::string& method, Edit edit, std::optional<int> times = std::nullopt);
    // The method's flag is missing from its next `times` replies.
    void withhold(const std::string& method, std::optional<int> times = std::nullopt);
    // Drops every edit.
    struct Edits {
        FindingNativeDouble* owner;
        void clear() { owner->m_edits.clear(); }
    };
    Edits edits() { return Edits{this}; }
    void failCloses(int times) { m_closeFailures = times; }
    // The next call of the method waits until released.
    void hold(const std::string& method);
    void release(const std::string& method);
    bool holding(const std::string& method) const;

    const std::vector<Call>& calls() const { return m_calls; }
    std::size_t count(const std::string& method) const;
    std::optional<Call> last(const std::string& method) const;
    void clearCalls() { m_calls.clear(); }
    // The binding of the host that claimed last.
    ValueMap hostBinding() const;

    // A call of the native side into the application.
    QCoro::Task<Value> callApplication(std::string method, ValueMap arguments);

private:
    QCoro::Task<Value> answer(std::string method, Value arguments);
    ValueMap stateReply() const;
    ValueMap journalKeys() const;
    static const char* flagOf(const std::string& method);

    PlatformChannels* m_channels;
    bool m_installed = false;
    std::vector<Call> m_calls;
    struct EditEntry {
        Edit edit;
        std::optional<int> times;
    };
    std::map<std::string, std::vector<EditEntry>> m_edits;
    std::map<std::string, std::optional<SharedResult<void>>> m_holds;
    std::map<std::string, std::int64_t> m_deadlines;
    std::map<std::string, std::int64_t> m_sequences;
    std::set<std::string> m_ended;
    int m_closeFailures = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace ulvox::finding::testing
