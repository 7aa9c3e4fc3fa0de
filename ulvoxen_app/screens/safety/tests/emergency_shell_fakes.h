// A scripted emergency shell source for the shell's tests: plain fields for
// every answer, a private read the test may hold open, and the writes and
// openings it was asked for.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/screens/safety/emergency_shell_ports.h"

namespace ulvox::test {

// The shell's questions are answered straight from public fields, so a test changes a field and
// then calls the listener to make the shell look again; changing a field notifies nobody. Writes
// and openings are only logged and do not alter later answers. The builders below give an SOS that
// passes the default gates, so a test sets only what it is about.
class FakeEmergencySource final : public EmergencyShellSource {
public:
    bool communicate = true;
    bool safetyAlerts = true;
    bool restricted = false;
    std::string self = "me";
    std::vector<Message> privateSos;
    std::vector<AreaPost> posts;
    std::set<std::string> own;
    std::set<std::string> hidden;
    // Holds the exceptions: with the set empty each identity is known. The authorized set works
    // the other way round, so once restricted is on, nobody passes until added there.
    std::set<std::string> unknown;
    std::set<std::string> authorized;
    std::set<std::string> blacklisted;
    // Shared by private messages and group posts, looked up by the message's or the post's own id.
    std::set<std::string> hiddenMessages;
    std::vector<SosGroupView> groupList;
    std::vector<std::string> stored;
    std::vector<std::vector<std::string>> writes;
    std::vector<std::string> opened;
    // Set by watch and cleared when the returned Watch is destroyed, so null means that nobody is
    // subscribed.
    EmergencyShellListener* listener = nullptr;
    int reads = 0;
    bool failRead = false;
    // When set, each private read waits for it (the test completes it).
    std::optional<SharedResult<void>> hold;

    bool canCommunicate() const override { return communicate; }
    bool canShowSafetyAlerts() const override { return safetyAlerts; }
    std::string localDeviceId() const override { return self; }
    QCoro::Task<std::vector<Message>> incomingSos(std::string) override {
        // Counted before the wait, so a test can see that a read has begun while it is still held
        // open.
        ++reads;
        if (hold) {
            // The awaited result is copied because a test may empty hold while this read is
            // suspended, which would destroy the object being waited for.
            const SharedResult<void> waiting = *hold;
            co_await waiting;
        }
        // Checked after the wait, as is the list below, so a held read answers with the fields as
        // they are when it is released.
        if (failRead) throw std::runtime_error("history closed");
        // A copy: co_return of a member would move it out.
        std::vector<Message> list = privateSos;
        co_return list;
    }
    std::vector<AreaPost> visibleAreaPosts() const override { return posts; }
    bool isOwnAreaPost(const AreaPost& post) const override { return own.contains(post.id); }
    bool areaPostHidden(const std::string& id) const override { return hidden.contains(id); }
    bool contactsRestricted() const override { return restricted; }
    bool hasKnownIdentity(const std::string& id) const override { return !unknown.contains(id); }
    bool isAuthorizedContact(const std::string& id) const override { return authorized.contains(id); }
    bool isBlacklisted(const std::string& id) const override { return blacklisted.contains(id); }
    bool showsPrivateMessage(const Message& message) const override {
        return !hiddenMessages.contains(message.uniqueId);
    }
    bool showsGroupMessage(const std::string& id, const std::string&) const override {
        return !hiddenMessages.contains(id);
    }
    std::vector<SosGroupView> groups() const override { return groupList; }
    QCoro::Task<std::vector<std::string>> readDismissed() override {
        std::vector<std::string> list = stored;
        co_return list;
    }
    // Keeps each written list whole and in order. The stored list stays as the test set it, so a
    // write is not read back.
    QCoro::Task<void> writeDismissed(std::vector<std::string> ids) override {
        writes.push_back(std::move(ids));
        co_return;
    }
    class Watch final : public EmergencyShellWatch {
    public:
        // Refers to the source it was made from, so that source has to outlive the watch.
        explicit Watch(FakeEmergencySource& source) : m_source(source) {}
        ~Watch() override { m_source.listener = nullptr; }

    private:
        FakeEmergencySource& m_source;
    };
    std::unique_ptr<EmergencyShellWatch> watch(EmergencyShellListener& told) override {
        // There is room for one listener; a second watch would take the place of the first.
        listener = &told;
        return std::make_unique<Watch>(*this);
    }
    void openPrivate(const std::string& id) override { opened.push_back("chat:" + id); }
    void openGroup(const std::string& id) override { opened.push_back("group:" + id); }
    void openPublic(const std::string& id) override { opened.push_back("area:" + id); }
};

// Addressed to "me", which is the default of self.
inline Message incomingSosFrom(const std::string& uniqueId, const std::string& sender, const std::string& name) {
    Message message;
    message.uniqueId = uniqueId;
    message.fromDeviceId = sender;
    message.fromDisplayName = name;
    message.toDeviceId = "me";
    message.sos = true;
    message.message = "SOS";
    return message;
}

// Sets alert as well as sos, because a public post without either of them is not announced.
inline AreaPost publicSos(const std::string& id, const std::string& author) {
    AreaPost post;
    post.id = id;
    post.author.name = author;
    post.text = "SOS";
    post.alert = true;
    post.sos = true;
    return post;
}

// Accepted and joined are both needed before a group's posts are considered.
inline SosGroupView joinedGroup(const std::string& id, const std::string& name,
                                std::vector<SosGroupPostView> posts = {}) {
    SosGroupView group;
    group.id = id;
    group.name = name;
    group.accepted = true;
    group.joined = true;
    group.posts = std::move(posts);
    return group;
}

// Left without a name, the post is announced under its group's name.
inline SosGroupPostView groupSos(const std::string& id, const std::string& author, const std::string& name = {}) {
    SosGroupPostView post;
    post.id = id;
    post.author = author;
    post.authorName = name;
    post.sos = true;
    return post;
}

}  // namespace ulvox::test
