/*
 * Plays the native end of the finding channel: the installed handler passes each call to answer,
 * which records it, waits if the method is held, and builds a reply from the caller's arguments,
 * the method's own keys and the confirmation flag. Close failures and the test's edits are applied
 * last, so they can remove or falsify anything set before. Tokens link the calls of one lease, and
 * their deadlines are measured on clockMs, which moves only when the test moves it. The public
 * state and journal are read when a reply is built, so changes show in the next one.
 */
#include "ulvoxen_app/finding/testing/finding_native_double.h"

#include <utility>

#include "ulvoxen_app/kernel/platform/platform_channels.h"

namespace ulvox::finding::testing {

namespace {

constexpr const char* kChannel = "fr.korvaldi.ulvoxen/finding";

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

FindingNativeDouble::FindingNativeDouble(PlatformChannels& channels, bool installed) : m_channels(&channels) {
    // There is no "clockMs" among the defaults, so stateReply fills it from the clock; a test that
    // sets the key here pins it whatever advance() does.
    state = ValueMap{{"ready", true},        {"canFence", true},       {"canLost", true},
                     {"canSearch", true},    {"canNavigate", false},   {"canCapturePoint", true},
                     {"canFeedback", true},  {"uwbRevision", 7},       {"uwbHardware", true},
                     {"uwbEnabled", true},   {"canUwb", true},         {"canRequestUwbPermission", true}};
    if (installed) install();
}

FindingNativeDouble::~FindingNativeDouble() {
    *m_alive = false;
    uninstall();
}

void FindingNativeDouble::install() {
    m_installed = true;
    // The weak pointer expires with the double, so a call that begins after that gets an empty
    // value instead of touching a destroyed object.
    std::weak_ptr<bool> alive = m_alive;
    m_channels->setNativeHandler(kChannel, [this, alive](std::string method, Value arguments) -> QCoro::Task<Value> {
        if (alive.expired()) co_return Value();
        auto answering = answer(std::move(method), std::move(arguments));
        Value reply = co_await answering;
        co_return reply;
    });
}

void FindingNativeDouble::uninstall() {
    // Only a double that installed its handler clears the channel, so one built with installed
    // false leaves another handler alone.
    if (!m_installed) return;
    m_installed = false;
    m_channels->setNativeHandler(kChannel, {});
}

// Names the key that confirms a method. answer sets it and withhold removes it, so both must take
// it from here. The exact names are tested before the prefixes, and an unknown method falls back
// to "observed".
const char* FindingNativeDouble::flagOf(const std::string& method) {
    if (method == "claim") return "claimed";
    if (method == "state" || method == "beaconClock" || method == "ackRevocation" || method == "retryRevocations") {
        return "observed";
    }
    if (method == "configureUwb") return "configured";
    if (method == "startUwb" || method == "soundRing") return "started";
    if (method == "capturePoint") return "captured";
    if (method == "updateFeedback") return "updated";
    if (method == "requestUwbPermission") return "requested";
    if (startsWith(method, "prepare")) return "prepared";
    if (startsWith(method, "renew")) return "renewed";
    if (startsWith(method, "fence")) return "retired";
    if (startsWith(method, "close")) return "closed";
    return "observed";
}

ValueMap FindingNativeDouble::journalKeys() const {
    ValueMap keys;
    keys.set("canRevokeDurably", durable);
    keys.set("revocationStoreReady", storeReady);
    keys.set("pendingRevocations", Value(Value::List(journal)));
    return keys;
}

// The journal keys are written last and replace entries of the same name in state, while a
// "clockMs" in state wins over the clock.
ValueMap FindingNativeDouble::stateReply() const {
    ValueMap reply = state;
    if (!reply.contains("clockMs")) reply.set("clockMs", clockMs);
    for (const auto& [key, value] : journalKeys()) reply.set(key, value);
    return reply;
}

void FindingNativeDouble::advance(std::int64_t milliseconds) {
    clockMs += milliseconds;
    for (const auto& [token, deadline] : m_deadlines) {
        // A lease lives through its deadline and ends after it: with the clock at 5000 and a
        // deadline of 6000, advance(1000) leaves it running and one more millisecond ends it.
        if (deadline < clockMs) m_ended.insert(token);
    }
}

std::optional<std::int64_t> FindingNativeDouble::deadlineOf(const std::string& token) const {
    const auto found = m_deadlines.find(token);
    if (found == m_deadlines.end()) return std::nullopt;
    return found->second;
}

void FindingNativeDouble::addWithdrawal(const std::string& account, const std::string& key, const std::string& grant,
                                        std::int64_t revision) {
    journal.push_back(ValueMap{{"account", account}, {"key", key}, {"grant", grant}, {"revision", revision}});
}

void FindingNativeDouble::edit(const std::string& method, Edit edit, std::optional<int> times) {
    m_edits[method].push_back(EditEntry{std::move(edit), times});
}

// Works as an edit, which runs after answer has set the flag; other edits of the method run in the
// order they were added.
void FindingNativeDouble::withhold(const std::string& method, std::optional<int> times) {
    const std::string flag = flagOf(method);
    edit(method, [flag](ValueMap& reply, const ValueMap&) { reply.erase(flag); }, times);
}

// Each call of the method that arrives before release() waits on this one gate, and they are all
// let go together.
void FindingNativeDouble::hold(const std::string& method) { m_holds[method] = SharedResult<void>(); }

void FindingNativeDouble::release(const std::string& method) {
    auto found = m_holds.find(method);
    if (found == m_holds.end() || !found->second) return;
    // The entry is removed before the gate completes, so code resumed by it finds the method no
    // longer held and may hold it again without losing the new gate.
    const SharedResult<void> gate = *found->second;
    m_holds.erase(found);
    gate.complete();
}

bool FindingNativeDouble::holding(const std::string& method) const {
    const auto found = m_holds.find(method);
    return found != m_holds.end() && found->second.has_value();
}

std::size_t FindingNativeDouble::count(const std::string& method) const {
    std::size_t total = 0;
    for (const auto& call : m_calls) total += call.method == method ? 1 : 0;
    return total;
}

std::optional<FindingNativeDouble::Call> FindingNativeDouble::last(const std::string& method) const {
    for (auto it = m_calls.rbegin(); it != m_calls.rend(); ++it) {
        if (it->method == method) return *it;
    }
    return std::nullopt;
}

ValueMap FindingNativeDouble::hostBinding() const {
    const auto claim = last("claim");
    // Empty before the first claim, and again after clearCalls(), because the binding is read from
    // the recorded calls.
    if (!claim) return {};
    return ValueMap{{"host", claim->arguments.get("host")}, {"account", claim->arguments.get("account")}};
}

QCoro::Task<Value> FindingNativeDouble::callApplication(std::string method, ValueMap arguments) {
    auto call = m_channels->invokeApplication(kChannel, std::move(method), Value(std::move(arguments)));
    Value reply = co_await call;
    co_return reply;
}

QCoro::Task<Value> FindingNativeDouble::answer(std::string method, Value argumentValue) {
    const ValueMap arguments = argumentValue.map() ? *argumentValue.map() : ValueMap{};
    // Recorded before any waiting, so count() and last() already show a call that is still held.
    m_calls.push_back(Call{method, arguments});
    std::weak_ptr<bool> alive = m_alive;
    if (auto found = m_holds.find(method); found != m_holds.end() && found->second) {
        const SharedResult<void> gate = *found->second;
        co_await gate;
        // The double may have been destroyed during the wait; no member may be touched before this
        // test.
        if (alive.expired()) co_return Value();
    }
    // The reply starts as the echo of the arguments, and whatever is set below replaces an
    // argument of the same name.
    ValueMap reply = arguments;
    if (method == "claim" || method == "state" || method == "retryRevocations") {
        for (const auto& [key, value] : stateReply()) reply.set(key, value);
    } else if (method == "ackRevocation") {
        if (dropAcknowledged) {
            const ValueMap entry{{"account", arguments.get("account")},
                                 {"key", arguments.get("key")},
                                 {"grant", arguments.get("grant")},
                                 {"revision", arguments.get("revision")}};
            // An entry leaves only if account, key, grant and revision all match, so acknowledging
            // revision 2 keeps revision 3 of the same grant. Equal duplicates go together, and the
            // reply below already lists what remains.
            std::erase_if(journal, [&entry](const Value& pending) { return equalIgnoringKeyOrder(pending, entry); });
        }
        for (const auto& [key, value] : journalKeys()) reply.set(key, value);
    } else if (method == "configureUwb") {
        for (const auto& [key, value] : state) reply.set(key, value);
        reply.set("uwbEnabled", arguments.get("enabled"));
        // The switch is kept in state too, so later state replies agree with what was configured.
        state.set("uwbEnabled", arguments.get("enabled"));
    } else if (method == "beaconClock") {
        reply.set("boot", 3);
        reply.set("elapsedMs", clockMs);
    } else if (method == "prepareUwb" || method == "renewUwb") {
        reply.set("clockAtRequestMs", clockMs);
        if (method == "prepareUwb") {
            reply.set("localAddress", Bytes{0x0a, 0x0b});
            // A caller that brings its own channel gets its parameters back through the echo;
            // otherwise the native side supplies channel, preamble and session key.
            if (!arguments.contains("channel")) {
                reply.set("channel", 9);
                reply.set("preamble", 11);
                reply.set("sessionKey", Bytes(16, 0x5a));
            }
        }
    } else if (method == "capturePoint") {
        reply.set("closed", true);
        reply.set("requestSequence", arguments.get("sequence"));
        // The coordinates are in units of 1e-7 degree: 488584000 is 48.8584 and 22945000 is
        // 2.2945.
        reply.set("fix", ValueMap{{"latitudeE7", 488584000}, {"longitudeE7", 22945000}, {"accuracyMeters", 12}});
    } else if (method == "requestUwbPermission") {
        reply.set("granted", true);
    }
    const std::string* token = arguments.get("token").text();
    if (token != nullptr) {
        // The latest number seen is kept, not the highest. After a prepareUwb with sequence 1 and
        // a renewUwb with 2, a startUwb that carries only the token answers 2.
        if (const std::int64_t* sequence = arguments.get("sequence").integer()) m_sequences[*token] = *sequence;
        // A start answers with the latest lease sequence of its resource.
        if (method == "startUwb" && m_sequences.contains(*token)) reply.set("sequence", m_sequences[*token]);
    }
    reply.set("version", 1);
    reply.set(flagOf(method), true);
    const std::int64_t* deadline = arguments.get("deadlineMs").integer();
    if (token != nullptr && deadline != nullptr) {
        m_deadlines[*token] = *deadline;
        // A new deadline revives a token that had ended. The fence and close test comes after
        // this, so such a call ends the token even when it carries a deadline.
        m_ended.erase(*token);
    }
    if (token != nullptr && (startsWith(method, "fence") || startsWith(method, "close"))) m_ended.insert(*token);
    // One counter serves every method whose name begins with "close". The token has already been
    // marked ended, so ended() is true although the caller gets no confirmation.
    if (startsWith(method, "close") && m_closeFailures > 0) {
        --m_closeFailures;
        reply.erase("closed");
    }
    if (auto found = m_edits.find(method); found != m_edits.end()) {
        auto& entries = found->second;
        for (auto it = entries.begin(); it != entries.end();) {
            // Edits get the finished reply and the untouched arguments. With times 2 the first
            // reply leaves 1 and the second leaves 0, which removes the edit; without a count it
            // stays until the edits are cleared.
            it->edit(reply, arguments);
            if (it->times && --*it->times <= 0) {
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
    }
    co_return Value(std::move(reply));
}

}  // namespace ulvox::finding::testing
