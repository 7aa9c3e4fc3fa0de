// ContactSendContinuity: the marks that stop sends across a contact's
// identity change. Beginning a change marks the contact as changing under a
// fresh revision; its end clears the flag only while that revision is still
// the contact's. A captured check answers false from the moment a change
// begins after (or ran at) its capture, also once that change ended, so
// work begun before or during a change never lands; work begun after the
// end proceeds. Revisions are generation numbers, never reused.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace ulvox {

class ContactSendContinuity {
public:
    using Check = std::function<bool()>;

    // `closed` answers true once the owner closed; every check is false then.
    explicit ContactSendContinuity(std::function<bool()> closed);

    // Marks the change and hands back the step that ends it.
    std::function<void()> beginContactIdentityChange(const std::string& peer);
    Check capture(const std::string& peer) const;
    // Whether the peer ever had a change begun.
    bool hasMark(const std::string& peer) const { return m_marks->contains(peer); }

private:
    struct Mark {
        bool changing = false;
        std::uint64_t revision = 0;
    };
    using Marks = std::map<std::string, Mark>;

    std::function<bool()> m_closed;
    // Shared with the checks, which may outlive a call but not the owner.
    std::shared_ptr<Marks> m_marks = std::make_shared<Marks>();
    std::uint64_t m_nextRevision = 0;
};

}  // namespace ulvox
