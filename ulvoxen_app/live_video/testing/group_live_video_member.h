// One member's device for the group live video tests: its LAN transport and
// its group live video, over a roster and a talkie binding the test gives;
// the invitations it posts are kept, and a test may fail some.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/lan/lan_transport.h"
#include "ulvox_transport/test_support/lan_transport_test_support.h"
#include "ulvoxen_app/live_video/transport_group_live_video.h"

namespace ulvox::test {

// The one group the members share.
inline constexpr const char* kMemberGroup = "g1";

// One invitation as the sendInvitation port saw it. It is kept before a scripted failure throws,
// so a post that failed is listed as well.
struct GroupLiveVideoPost {
    std::string groupId;
    GroupLiveVideoInvitation invitation;
    // What the caller's own check answered at the moment of posting. An empty check counts as
    // false.
    bool currentAtPost = false;
    // The roster ids the caller's filter let through, in roster order. Without a filter the list
    // stays empty, which here means that no filter was given and not that everybody was left out.
    std::vector<std::string> included;
};

// One member's device: its LAN transport and its group live video.
struct GroupLiveVideoMember {
    // The ports capture this member's address and read its fields at each call, so a test can
    // change usable, blocked or failPosts at any time. The member must therefore stay where it was
    // built.
    GroupLiveVideoMember(TimerFactory& timers, const std::string& name, const std::string& address,
                         std::function<std::vector<PeerProfile>()> roster,
                         std::function<GroupTalkieBinding()> binding)
        : lan(timers, name, address) {
        transport::TransportGroupLiveVideo::Ports ports;
        ports.usable = [this] { return usable; };
        ports.captureBinding = [binding](const std::string& groupId) -> std::optional<GroupTalkieBinding> {
            if (groupId != kMemberGroup) return std::nullopt;
            // The binding is made anew for each capture, so it fixes the roster epoch of that
            // moment.
            return binding();
        };
        ports.rosterMember = [roster](const std::string&, const std::string& memberId) -> std::optional<PeerProfile> {
            for (const PeerProfile& member : roster()) {
                if (member.id == memberId) return member;
            }
            return std::nullopt;
        };
        ports.blocked = [this](const std::string& id) { return blocked.contains(id); };
        ports.restricted = [] { return false; };
        ports.localDeviceId = [this] { return lan.device.privateProfile.id; };
        ports.ageGate = [this] { return gate; };
        ports.ageDecision = [] { return std::string("allowed"); };
        ports.currentAlias = [this] { return lan.device.discovery; };
        ports.lan = [this]() -> LanTransport* { return lan.transport.get(); };
        ports.videoPeerAllowed = [](const std::string&) { return true; };
        ports.sendInvitation = [this, roster](std::string groupId, GroupLiveVideoInvitation invitation,
                                              std::function<bool()> current,
                                              transport::TransportGroupLiveVideo::MemberFilter include)
            -> QCoro::Task<void> {
            std::vector<std::string> included;
            for (const PeerProfile& member : roster()) {
                if (include && include(member.id)) included.push_back(member.id);
            }
            // Kept before the failure below, so a test can count the attempts: one failed post and
            // its repeat give two entries.
            posted.push_back({groupId, invitation, current && current(), included});
            if (failPosts > 0) {
                // Counted down at each failure, so failPosts = 1 fails one post and lets the next
                // through.
                --failPosts;
                throw StateError("group engine closed");
            }
            co_return;
        };
        ports.localProfile = [this] { return lan.device.privateProfile; };
        ports.deviceIdentity = [this] { return lan.device.device; };
        ports.start = [this](std::function<QCoro::Task<void>()> work) { tasks.start(std::move(work)); };
        ports.warn = [this](const std::string& text) { warnings.push_back(text); };
        video = std::make_unique<transport::TransportGroupLiveVideo>(std::move(ports));
    }

    LanDevice lan;
    bool usable = true;
    std::set<std::string> blocked;
    // One non-null token for the member's whole life, so two readings of the age gate compare
    // equal.
    std::shared_ptr<const void> gate = std::make_shared<int>(0);
    int failPosts = 0;
    std::vector<GroupLiveVideoPost> posted;
    std::vector<std::string> warnings;
    TaskOwner tasks;
    // Declared last and so destroyed first, while the transport, the tasks and the fields its
    // ports read still exist.
    std::unique_ptr<transport::TransportGroupLiveVideo> video;
};

}  // namespace ulvox::test
