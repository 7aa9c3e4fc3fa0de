// One person's row: what a tap does, the entries of the person menu and the
// status line.
#include "ulvoxen_app/screens/people/device_card_rules.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"

namespace ulvox {
namespace {

// Table tests of the three rules behind one person's row: what a tap leads to, which menu entries
// appear and in what order, and which status line is chosen. The tap rule is a coroutine that asks
// for the history through a port, checks that its caller is still current and then reports through
// one of the other ports, so the fixture's run drives it to its end. The menu and status rules are
// plain functions of their inputs and need no ports.
class DeviceCardRulesTest : public test::AsyncTest {};

TEST_F(DeviceCardRulesTest, TapOutcomes) {
    enum class History { none, some, unreadable };
    struct Case {
        const char* name;
        History history;
        bool nearby;
        bool online;
        bool currentAfterLookup;
        // Empty means the rule gave up because its caller was gone. That differs from
        // requestConnection, which is a real outcome although no conversation opens.
        std::optional<PersonOpening> expected;
        std::string seen;
    };
    const Case cases[] = {
        {"history, offline: the conversation", History::some, false, false, true, PersonOpening::openConversation,
         "chat"},
        {"online without history: the conversation", History::none, false, true, true,
         PersonOpening::openConversation, "chat"},
        {"nearby without history: a connection request, nothing opens", History::none, true, false, true,
         PersonOpening::requestConnection, "request"},
        {"offline without history: not reachable", History::none, false, false, true,
         PersonOpening::reportUnreachable, "Device Offline: Ana"},
        {"an unreadable history counts as none", History::unreadable, true, false, true,
         PersonOpening::requestConnection, "request"},
        {"the caller gone after the look-up: nothing", History::some, false, true, false, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string seen;
        PersonOpeningPorts ports;
        const History history = c.history;
        // A throw inside a coroutine is kept in its task and comes out where the task is awaited,
        // so the rule meets a failed look-up and not a failed call.
        ports.hasConversationHistory = [history](std::string) -> QCoro::Task<bool> {
            if (history == History::unreadable) throw std::runtime_error("database closed");
            co_return history == History::some;
        };
        ports.mounted = [] { return true; };
        ports.openConversation = [&seen](const Device&) { seen = "chat"; };
        ports.requestConnection = [&seen](const Device&) { seen = "request"; };
        ports.reportUnreachable = [&seen](const Device& device) { seen = "Device Offline: " + device.username; };
        Device ana;
        ana.id = "ana";
        ana.username = "Ana";
        const bool current = c.currentAfterLookup;
        // The ports write to a local string by reference, which holds because run returns after
        // the task has ended.
        const auto outcome = run(openPersonConversation(ports, ana, c.nearby, c.online, [current] { return current; }));
        EXPECT_EQ(outcome, c.expected);
        EXPECT_EQ(seen, c.seen);
    }
}

TEST_F(DeviceCardRulesTest, PersonMenuEntries) {
    using Entries = std::vector<std::string>;
    struct Case {
        const char* name;
        PersonMenuInputs inputs;
        Entries expected;
    };
    // The vectors are compared whole, so order counts. Going online turns the stranger's three
    // entries into five, with disconnect and chat placed between report and remove_messages.
    const Case cases[] = {
        {"offline stranger", {false, false, DeviceStatus::offline, false}, Entries{"report", "remove_messages", "block"}},
        {"nearby: connect", {false, false, DeviceStatus::nearby, false},
         Entries{"report", "connect", "remove_messages", "block"}},
        {"online (also nearby): disconnect and chat, no connect", {false, false, DeviceStatus::online, false},
         Entries{"report", "disconnect", "chat", "remove_messages", "block"}},
        {"everything", {true, true, DeviceStatus::online, true},
         Entries{"profile", "report", "reset_pairing", "disconnect", "chat", "remove_messages", "untrust", "block"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(personMenuEntries(c.inputs), c.expected);
    }
}

TEST_F(DeviceCardRulesTest, StatusLine) {
    // The restriction is weighed before the device's status: the same online device gets the
    // online line as soon as the last argument, added in person, is true.
    EXPECT_EQ(personStatusLine(DeviceStatus::online, true, false), PersonStatusLine::contactNeedsInPerson)
        << "restricted and not added in person, even online";
    EXPECT_EQ(personStatusLine(DeviceStatus::online, true, true), PersonStatusLine::online);
    EXPECT_EQ(personStatusLine(DeviceStatus::nearby, false, false), PersonStatusLine::nearby);
    // A status that is neither online nor nearby ends as offline, even the filter value all.
    EXPECT_EQ(personStatusLine(DeviceStatus::all, false, false), PersonStatusLine::offline);
}

}  // namespace
}  // namespace ulvox
