// The gathering announcement ports of a group conversation on fakes: the
// engine's display record, active reference and pending flag as the test
// sets them, every read mark recorded with its check (each waiting on a
// result the test completes), and a message list whose scrolling, frames
// and painted texts the test decides.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QString>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/screens/groups/group_chat_announcements.h"
#include "ulvoxen_app/screens/groups/tests/group_chat_test_world.h"

class QQuickItem;

namespace ulvox::test {

inline ValueMap announcementMessage(const std::string& id, const std::string& author, const std::string& text,
                                    bool read = false) {
    return chatMessage(id, author, text, {{Value("gatheringAnnouncement"), Value(true)}, {Value("read"), Value(read)}});
}

// A gathering group of "me" (its organizer) and "ben" holding the messages.
inline std::shared_ptr<PrivateGroup> gatheringGroup(std::vector<ValueMap> messages) {
    return chatGroup(1, {"me", "ben"}, std::move(messages), true);
}

struct AnnouncementWorld {
    std::optional<GroupAnnouncementDisplayRecord> record;
    std::optional<std::string> active;
    bool pending = false;
    bool engineSame = true;
    std::vector<std::string> marks;
    std::vector<GroupAnnouncementPorts::Check> markChecks;
    SharedResult<void> mark = SharedResult<void>::completed();
    TimerFactory* timers = nullptr;
    UncoveredTest uncovered = [](const ScreenRect&) { return true; };

    // Shows the announcement carried by that message until `untilMs`.
    void pin(const std::string& reference, const QString& text, std::int64_t untilMs) {
        record = GroupAnnouncementDisplayRecord{reference, text, untilMs};
        active = reference;
    }

    GroupAnnouncementPorts ports() {
        GroupAnnouncementPorts p;
        p.display = [this] { return record; };
        p.activeReference = [this] { return active; };
        p.pending = [this] { return pending; };
        p.captureEngine = [this] { return GroupAnnouncementPorts::Check([this] { return engineSame; }); };
        p.markRead = [this](std::string messageId, GroupAnnouncementPorts::Check current) {
            marks.push_back(messageId);
            markChecks.push_back(current);
            return waitOn(mark);
        };
        p.uncovered = [this](const ScreenRect& rect) { return uncovered(rect); };
        p.timers = timers;
        return p;
    }
};

// A list of `heights` pixels past its viewport: a jump moves the offset,
// and the test says, by offset, which texts are built and which painted.
class FakeAnnouncementList final : public GroupAnnouncementList {
public:
    bool positioned = true;
    double at = 0;
    double extent = 0;
    double viewport = 100;
    std::vector<double> jumps;
    std::vector<QQuickItem*> centred;
    // Called after every jump and centring, with the new offset.
    std::function<void(double)> moved;
    std::set<QQuickItem*> paintedTexts;

    bool hasPosition() const override { return positioned; }
    double offset() const override { return at; }
    double maxOffset() const override { return extent; }
    double viewportHeight() const override { return viewport; }
    void jumpTo(double offset) override {
        at = offset;
        jumps.push_back(offset);
        if (moved) moved(at);
    }
    void centre(QQuickItem* text) override {
        centred.push_back(text);
        if (moved) moved(at);
    }
    QCoro::Task<void> endOfFrame() override { return yieldToEventLoop(); }
    bool painted(QQuickItem* text) const override { return paintedTexts.count(text) != 0; }
};

}  // namespace ulvox::test
