/*
 * Plays a private room service from a table in memory, with counters, gates and failure flags for
 * tests to read or set. Rooms enter the table through create(), join() or addRoom(); write() and
 * arrive() append lines and then signal the room's id. Creating, joining, listing and writing need
 * both the caller's check and available(), and a refusal surfaces as FeatureAdmissionCancelled
 * when the task is awaited. A gate, where set, holds a call before it looks at the table, so what
 * changes during the wait decides the outcome.
 */
#include "ulvoxen_app/transport_service/testing/memory_private_room_service.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::test {

namespace {

// Keeps inner whitespace: "  hi \n" has its first kept character at 2 and its last at 3, which
// gives "hi". Text of whitespace alone gives an empty string.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\n\r");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\n\r");
    return text.substr(first, last - first + 1);
}

// Also serves as the paging test in messages(), so it must order lines fully: with equal
// `updated`, line-0010 comes before line-0009.
bool newerFirst(const PrivateRoomLine& a, const PrivateRoomLine& b) {
    if (a.updated != b.updated) return a.updated > b.updated;
    return a.id > b.id;
}

// The zero padding makes text order agree with number order, which the tie-break in newerFirst()
// relies on; this holds up to 9999.
std::string lineId(int index) {
    char text[32];
    std::snprintf(text, sizeof(text), "line-%04d", index);
    return text;
}

}  // namespace

MemoryPrivateRoomService::MemoryPrivateRoomService(std::string account, PrivateRoomHooks givenHooks)
    : hooks(std::move(givenHooks)), m_account(std::move(account)) {}

// Closing is final, while erasures are counted and may overlap. Without an `eligible` hook the
// service counts as eligible.
bool MemoryPrivateRoomService::available() const {
    if (m_closed || m_erasures > 0 || !m_available) return false;
    return !hooks.eligible || hooks.eligible();
}

QCoro::Task<PrivateRoomInvitation> MemoryPrivateRoomService::openInvitation(std::string link) {
    // Counted before the gate, so a test can see that the call has arrived while it is still held.
    ++opens;
    if (openGate) {
        // A copy, so the test may clear or replace `openGate` while this call waits on it.
        const SharedResult<void> gate = *openGate;
        co_await gate;
    }
    // Looked up after the wait, so an invitation added while the call was held is found. The link
    // must have the prefix and also be known.
    const auto found = m_invitations.find(link);
    if (link.rfind(kPrivateRoomLinkPrefix, 0) != 0 || found == m_invitations.end()) {
        throw FormatError(kInvalidPrivateRoomLink);
    }
    const PrivateRoomInvitation opened = found->second;
    co_return opened;
}

QCoro::Task<PrivateRoomRecord> MemoryPrivateRoomService::create(std::string name, std::string, Check check) {
    if (!check || !check() || !available()) throw FeatureAdmissionCancelled();
    const std::string normalised = trimmed(name);
    // The limit applies to the trimmed name and counts bytes, so letters outside ASCII use up more
    // than one.
    if (normalised.empty() || normalised.size() > kPrivateRoomNameLength) {
        throw FormatError("Invalid private room invitation");
    }
    const std::string id = "room-" + std::to_string(++m_next);
    const PrivateRoomRecord record = addRoom(id, normalised, true).record;
    created.push_back(normalised);
    co_return record;
}

QCoro::Task<PrivateRoomRecord> MemoryPrivateRoomService::join(PrivateRoomInvitation invitation, std::string,
                                                              Check check) {
    if (!check || !check() || !available()) throw FeatureAdmissionCancelled();
    const auto kept = table.find(invitation.roomId);
    if (kept != table.end()) {
        // Joining again with the same link returns the kept record and adds nothing to `joined`. A
        // different link for the same room is refused, as happens once removeMember() has changed
        // the kept one.
        if (kept->second.record.invitation.link == invitation.link) {
            const PrivateRoomRecord record = kept->second.record;
            co_return record;
        }
        throw StateError(kRoomUsesDifferentInvitation);
    }
    // Joined without a certificate, so write() refuses this room until setCertified() grants it.
    Room& added = addRoom(invitation.roomId, invitation.roomName, false, false);
    // Replaces the invitation addRoom() made up from the id, so the link and revision stay those
    // the caller was given.
    added.record.invitation = invitation;
    joined.push_back(invitation.roomId);
    const PrivateRoomRecord record = added.record;
    co_return record;
}

QCoro::Task<std::optional<PrivateRoomRecord>> MemoryPrivateRoomService::room(std::string id) {
    if (failReads) throw StateError("Room unreadable");
    const auto found = table.find(id);
    if (found == table.end()) co_return std::nullopt;
    // A copy: the coroutine's return would move the stored record out.
    const PrivateRoomRecord record = found->second.record;
    co_return record;
}

QCoro::Task<std::vector<PrivateRoomRecord>> MemoryPrivateRoomService::rooms(std::optional<std::string> after,
                                                                           Check check) {
    if (!check || !check() || !available()) throw FeatureAdmissionCancelled();
    std::vector<PrivateRoomRecord> page;
    // The cursor is exclusive and need not exist any more: upper_bound goes to the next id after
    // it, even if that room was removed.
    for (auto at = after ? table.upper_bound(*after) : table.begin();
         at != table.end() && page.size() < kPrivateRoomPageSize; ++at)
        page.push_back(at->second.record);
    co_return page;
}

// Unlike room(), this needs admission and is not touched by `failReads`.
QCoro::Task<std::optional<PrivateRoomRecord>> MemoryPrivateRoomService::roomForList(std::string id, Check check) {
    if (!check || !check() || !available()) throw FeatureAdmissionCancelled();
    const auto found = table.find(id);
    if (found == table.end()) co_return std::nullopt;
    const PrivateRoomRecord record = found->second.record;
    co_return record;
}

QCoro::Task<std::vector<PrivateRoomLine>> MemoryPrivateRoomService::messages(std::string id,
                                                                             std::optional<PrivateRoomLine> before) {
    ++messageReads;
    if (failReads) throw StateError("Room unreadable");
    std::vector<PrivateRoomLine> page;
    const auto found = table.find(id);
    if (found == table.end()) co_return page;
    // Sorts a copy, because write() and arrive() take the last stored line as the newest.
    std::vector<PrivateRoomLine> lines = found->second.lines;
    std::sort(lines.begin(), lines.end(), newerFirst);
    for (const PrivateRoomLine& line : lines) {
        // Skips the cursor line and anything newer. With lines updated at 1, 2 and 3 and `before`
        // at 2, the page holds only the line at 1.
        if (before && !newerFirst(*before, line)) continue;
        page.push_back(line);
        if (page.size() == kPrivateRoomPageSize) break;
    }
    co_return page;
}

QCoro::Task<void> MemoryPrivateRoomService::write(std::string id, std::string text, Check check) {
    if (writeGate) {
        const SharedResult<void> gate = *writeGate;
        co_await gate;
    }
    const auto found = table.find(id);
    // Checked after the gate, so a check that turns false, or an erasure that begins, during the
    // wait still stops the write.
    if (!check || !check() || !available() || found == table.end() || !found->second.record.membership.certified) {
        throw FeatureAdmissionCancelled();
    }
    Room& room = found->second;
    const std::int64_t updated = room.lines.empty() ? 1 : room.lines.back().updated + 1;
    room.lines.push_back(
        PrivateRoomLine{lineId(static_cast<int>(room.lines.size()) + 1), "Me", trimmed(text), true, updated});
    writes.push_back(trimmed(text));
    // Sent once the line is stored, so a listener that reads at once finds it.
    Q_EMIT changes(id);
}

// Nullopt means the list can't be told while a rotation is pending; an unknown room, or one this
// account does not own, gives an empty page instead.
QCoro::Task<std::optional<std::vector<PrivateRoomMembership>>> MemoryPrivateRoomService::members(
    std::string id, std::optional<std::string> after) {
    ++memberReads;
    if (membersGate) {
        const SharedResult<void> gate = *membersGate;
        co_await gate;
    }
    const auto found = table.find(id);
    if (found == table.end()) co_return std::vector<PrivateRoomMembership>();
    if (found->second.rotationPending) co_return std::nullopt;
    std::vector<PrivateRoomMembership> page;
    if (!found->second.record.owner()) co_return page;
    std::vector<PrivateRoomMembership> all = found->second.members;
    std::sort(all.begin(), all.end(), [](const PrivateRoomMembership& a, const PrivateRoomMembership& b) {
        return a.signingKey < b.signingKey;
    });
    for (const PrivateRoomMembership& member : all) {
        // Works as an exclusive cursor only because the list was sorted by signing key above.
        if (after && member.signingKey <= *after) continue;
        page.push_back(member);
        if (page.size() == kPrivateRoomPageSize) break;
    }
    co_return page;
}

QCoro::Task<void> MemoryPrivateRoomService::removeMember(std::string id, std::string signingKey, Check check) {
    const auto found = table.find(id);
    // Only the owner may remove, and never their own key. Availability is not asked here, so
    // removal also works during an erasure.
    if (!check || !check() || found == table.end() || !found->second.record.owner() ||
        signingKey == found->second.record.identityKey) {
        throw FeatureAdmissionCancelled();
    }
    auto& members = found->second.members;
    members.erase(std::remove_if(members.begin(), members.end(),
                                 [&](const PrivateRoomMembership& m) { return m.signingKey == signingKey; }),
                  members.end());
    removed.push_back(signingKey);
    PrivateRoomInvitation& invitation = found->second.record.invitation;
    // Moves the room to a new link: room-1 at revision 1 ends in "room-1-r2" after the removal,
    // and join() then refuses the earlier link.
    ++invitation.revision;
    invitation.link = std::string(kPrivateRoomLinkPrefix) + id + "-r" + std::to_string(invitation.revision);
    Q_EMIT changes(id);
    co_return;
}

// Holds may overlap, and the signal marks only the edges: two overlapping erasures count 1, 2, 1,
// 0 and signal at the first 1 and at 0.
QCoro::Task<void> MemoryPrivateRoomService::duringHistoryErasure(Action action) {
    ++erasureHolds;
    ++m_erasures;
    if (m_erasures == 1) Q_EMIT availabilityChanges();
    try {
        auto running = action();
        co_await running;
    } catch (...) {
        // Releases the hold before passing the failure on; otherwise a failed action would leave
        // the service unavailable.
        if (--m_erasures == 0) Q_EMIT availabilityChanges();
        throw;
    }
    if (--m_erasures == 0) Q_EMIT availabilityChanges();
}

QCoro::Task<void> MemoryPrivateRoomService::flush() {
    ++flushes;
    co_return;
}

// Only counts the call; the frame is not read and the check is not run.
QCoro::Task<void> MemoryPrivateRoomService::receive(PrivateRoomMeshKind, Bytes, ProtocolTime, Check) {
    ++receives;
    co_return;
}

// Ends admission for good, though room(), messages() and members() still answer from the table.
QCoro::Task<void> MemoryPrivateRoomService::close() {
    ++closes;
    m_closed = true;
    co_return;
}

// Meant for an id not yet in the table: on an existing room it rewrites the record but adds to the
// members and lines already there. Returns a reference into the table, so callers can go on
// editing the room.
MemoryPrivateRoomService::Room& MemoryPrivateRoomService::addRoom(const std::string& id, const std::string& name,
                                                                  bool owner, bool certified, int lines) {
    Room& room = table[id];
    room.record.invitation = PrivateRoomInvitation{std::string(kPrivateRoomLinkPrefix) + id, name, id, 1, "owner-key"};
    // An owner gets the same key the invitation names, while a member's key is built from the room
    // id and so differs.
    room.record.identityKey = owner ? "owner-key" : "member-key-" + id;
    room.record.membership =
        PrivateRoomMembership{id, 1, owner ? "Owner" : "Member", room.record.identityKey, "recipient", certified};
    room.members.push_back(room.record.membership);
    // Numbers from 1 with `updated` equal to the index, so lines added later by write() or
    // arrive() continue the sequence.
    for (int index = 1; index <= lines; ++index) {
        room.lines.push_back(PrivateRoomLine{lineId(index), "Ana", "Line " + std::to_string(index), false, index});
    }
    return room;
}

void MemoryPrivateRoomService::arrive(const std::string& id, const std::string& author, const std::string& text) {
    // Throws for an unknown id instead of creating a room, which shows up a mistyped id in a test.
    Room& room = table.at(id);
    const std::int64_t updated = room.lines.empty() ? 1 : room.lines.back().updated + 1;
    room.lines.push_back(
        PrivateRoomLine{lineId(static_cast<int>(room.lines.size()) + 1), author, text, false, updated});
    Q_EMIT changes(id);
}

void MemoryPrivateRoomService::addInvitation(PrivateRoomInvitation invitation) {
    m_invitations[invitation.link] = invitation;
}

// Shares its count with duringHistoryErasure(), so either kind of hold keeps the service
// unavailable. Pair it with one endErasure(), as an extra end would take the count below zero.
void MemoryPrivateRoomService::beginErasure() {
    if (++m_erasures == 1) Q_EMIT availabilityChanges();
}

void MemoryPrivateRoomService::endErasure() {
    if (--m_erasures == 0) Q_EMIT availabilityChanges();
}

// Emits nothing, so a listener notices the change only when it next asks available().
void MemoryPrivateRoomService::setAvailable(bool available) { m_available = available; }

void MemoryPrivateRoomService::setCertified(const std::string& id, bool certified) {
    Room& room = table.at(id);
    room.record.membership.certified = certified;
    Q_EMIT changes(id);
}

}  // namespace ulvox::test
