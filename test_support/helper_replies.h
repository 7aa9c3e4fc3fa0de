// Replies a helper process (a relay, a reference peer on loopback) still
// owes the test, for the beds that move virtual time only once their event
// loop has gone quiet: a loop that waits on another process looks quiet,
// since nothing is delivered until that process answers, and a bed that took
// the pause for quiet moved virtual time past an answer that was still on its
// way (a loaded machine's helper answers late).
//
// Whoever sends a request a helper always answers holds a `HelperReply`
// until the answer comes (or the connection ends); a bed counts the replies
// awaited as work in flight. A reply awaited longer than
// `kHelperReplyLimit` of real time no longer counts, so that a helper that
// never answers cannot hold a bed for good: it is told on the error output
// once, and the test's own wait then fails with its message.
//
// The event loop's thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <list>

namespace ulvox::test {

inline constexpr std::chrono::seconds kHelperReplyLimit{10};

namespace detail {

struct AwaitedHelperReply {
    std::chrono::steady_clock::time_point since;
    bool overdue = false;
};

inline std::list<AwaitedHelperReply>& awaitedHelperReplies() {
    static std::list<AwaitedHelperReply> awaited;
    return awaited;
}

}  // namespace detail

// One reply awaited from a helper process, from construction to destruction.
class HelperReply {
public:
    HelperReply() {
        auto& awaited = detail::awaitedHelperReplies();
        m_entry = awaited.insert(awaited.end(), detail::AwaitedHelperReply{std::chrono::steady_clock::now(), false});
    }
    ~HelperReply() { detail::awaitedHelperReplies().erase(m_entry); }
    HelperReply(const HelperReply&) = delete;
    HelperReply& operator=(const HelperReply&) = delete;

private:
    std::list<detail::AwaitedHelperReply>::iterator m_entry;
};

// The replies awaited for less than the limit.
inline std::size_t helperRepliesAwaited() {
    const auto oldest = std::chrono::steady_clock::now() - kHelperReplyLimit;
    std::size_t awaited = 0;
    for (auto& reply : detail::awaitedHelperReplies()) {
        if (reply.since > oldest) {
            ++awaited;
        } else if (!reply.overdue) {
            reply.overdue = true;
            std::fprintf(stderr, "a helper process owes a reply for more than %lld s; it no longer holds the bed\n",
                         static_cast<long long>(kHelperReplyLimit.count()));
        }
    }
    return awaited;
}

}  // namespace ulvox::test
