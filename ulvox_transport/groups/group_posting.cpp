/*
 * Sends one member's post to a group. The request is checked on its own first, then a single state
 * change does all the writing, and the engine is kicked afterwards. Inside the change the content
 * becomes JSON text once, which is then sealed, signed and queued separately for each recipient,
 * and the author's own message entry is added with a status per recipient. A small shared record
 * links the change to the commit check, so that check can judge a quoted message the change has
 * found, or let a recognized repeat through.
 */
#include "ulvox_transport/groups/group_posting.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/sealed_payload.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_protocol/unicode_text.h"
#include "ulvox_transport/groups/group_engine_core.h"
#include "ulvox_transport/groups/group_mentions.h"
#include "ulvox_transport/groups/group_parcels.h"
#include "ulvox_transport/groups/group_polls.h"
#include "ulvox_transport/groups/group_stored_checks.h"

namespace ulvox {
namespace {

// Serves both as the age at which an action is refused and as the lifetime of a post, so a post
// sent late gets what is left of the window, not a fresh day.
constexpr auto kActionWindow = std::chrono::hours(24);

// Same content as the request, for a repeat of its token.
bool sameContent(const ValueMap& entry, const GroupPostRequest& request, const std::string& text,
                 bool ordinaryText) {
    // Missing on both sides counts as equal, missing on one side as different. Present values are
    // compared by their JSON text.
    const auto same = [&entry](const char* key, const std::optional<Value>& wanted) {
        const Value* held = entry.find(key);
        if (held == nullptr || !wanted) return held == nullptr && !wanted;
        return toJsonText(*held) == toJsonText(*wanted);
    };
    // Polls, mentions and meeting points are not compared here: checkGroupPostRequest refuses them
    // together with any of the tokens, so a tokened request cannot carry them.
    if (entry.get("safety").isTrue() != request.safetyStatus) return false;
    if (entry.get("sos").isTrue() != request.sos) return false;
    const auto wrap = [](const auto& value) -> std::optional<Value> {
        if (!value) return std::nullopt;
        return Value(value->toJson());
    };
    if (!same("sosUpdate", wrap(request.sosUpdate)) || !same("location", wrap(request.location)) ||
        !same("arrival", wrap(request.arrival))) {
        return false;
    }
    std::optional<Value> attachment;
    if (request.attachment) attachment = Value(request.attachment->toJson());
    if (!same("attachment", attachment)) return false;
    std::optional<Value> express;
    // The entry keeps express for ordinary text alone, so on any other post it must count as
    // absent or a true repeat would look different.
    if (ordinaryText && request.express) express = Value(*request.express);
    if (!same("express", express)) return false;
    std::optional<Value> replyTo;
    if (request.replyTo) replyTo = Value(*request.replyTo);
    if (!same("replyTo", replyTo)) return false;
    return entry.get("text") == Value(text);
}

// Decides whether an entry may be quoted. A key that is present but null counts as missing.
bool isPlainTextEntry(const ValueMap& entry) {
    const auto present = [&entry](const char* key) { return entry.contains(key) && !entry.get(key).isNull(); };
    return !present("attachment") && entry.get("contentType") != Value("meeting") && !entry.get("sos").isTrue() &&
           !entry.get("safety").isTrue() && !present("sosUpdate") && !present("arrival") && !present("location");
}

// What the commit check consults, filled as the change runs.
struct PostCommit {
    // The caller's canAdmit, or for a poll the authority captured around it. May be empty, which
    // admits.
    std::function<bool()> admission;
    // Set when the change found the post already made; the commit check then passes without asking
    // anything else.
    bool repeat = false;
    // Empty until the change has found the quoted entry, so checks made earlier judge the
    // admission alone.
    GroupEntryMap quoted;
};

}  // namespace

// Looks at the request and the given time alone, with no group state, so it can run before any
// change is started. The rules for the tokens together leave at most one of them in a request that
// passes.
void checkGroupPostRequest(const GroupPostRequest& r, ProtocolTime now) {
    const bool attachment = r.attachment.has_value();
    const bool update = r.sosUpdate.has_value();
    const bool arrival = r.arrival.has_value();
    const bool location = r.location.has_value();
    const bool express = r.express.has_value();
    const bool mentions = !r.mentions.empty();
    if (attachment && (express || r.meetingPoint || r.safetyStatus || r.sos || update || location || arrival)) {
        throw ArgumentError("Attachment requires an ordinary group post");
    }
    // An attachment, a meeting point or any of the status kinds cannot quote, but express and an
    // action token may accompany a quote.
    if (r.replyTo && (!isMessageIdForm(*r.replyTo) || attachment || r.meetingPoint || r.safetyStatus || r.sos ||
                      update || location || arrival)) {
        throw ArgumentError("Quote requires an ordinary group post");
    }
    if (mentions && (attachment || express || r.meetingPoint || r.safetyStatus || r.sos || update || location ||
                     arrival || r.actionToken)) {
        throw ArgumentError("Mentions require an ordinary group post");
    }
    // The poll is measured against the trimmed text, the same form that post() sends and stores.
    if (r.poll && (!groupPollFits(trimGroupText(r.text), *r.poll) || attachment || r.replyTo || mentions || express ||
                   r.meetingPoint || r.safetyStatus || r.sos || update || location || arrival || r.actionToken)) {
        throw ArgumentError("A poll requires its own ordinary group post");
    }
    // A request dated in the past needs a token, which lets post() recognize it if it was already
    // carried out. An action exactly 24 hours old is refused; one dated after now is refused too.
    if (r.actionTime) {
        const bool tokened = r.actionToken || r.sosToken || r.sosUpdateToken;
        if (!tokened || *r.actionTime > now || now - *r.actionTime >= kActionWindow) {
            throw ArgumentError("Expired action time");
        }
    }
    if (r.actionToken && (!isToken(*r.actionToken) || r.safetyToken || r.arrivalToken || r.sosToken || update ||
                          r.sosUpdateToken || r.meetingPoint || r.safetyStatus || r.sos || arrival || location)) {
        throw ArgumentError("Invalid ordinary action token");
    }
    // A talkie offer needs the action token and its transfer id must equal it, which ties the
    // transfer to the message id that post() builds from the token.
    if (attachment && r.attachment->talkieOpus() &&
        (!r.actionToken || r.attachment->talkieOpus()->transferId() != *r.actionToken)) {
        throw ArgumentError("Group Opus offer has a different action token");
    }
    // An SOS may carry a location, unlike a safety status or an arrival. Its token is valid only
    // together with the SOS flag.
    if ((r.sos && (r.meetingPoint || r.safetyStatus || arrival)) || (r.sosToken && (!r.sos || !isToken(*r.sosToken)))) {
        throw ArgumentError("Invalid SOS");
    }
    if ((update && (r.sos || r.meetingPoint || r.safetyStatus || location || arrival || express || r.sosToken ||
                    r.safetyToken || r.arrivalToken)) ||
        (r.sosUpdateToken && (!update || !isToken(*r.sosUpdateToken)))) {
        throw ArgumentError("Invalid SOS update");
    }
    // A safety status combined with an arrival is caught by the arrival rule that follows, so the
    // two checks belong together.
    if ((r.safetyStatus && (r.meetingPoint || location)) ||
        (r.safetyToken && (!r.safetyStatus || !isToken(*r.safetyToken)))) {
        throw ArgumentError("Invalid safety status");
    }
    if ((arrival && (r.meetingPoint || location || r.safetyStatus)) ||
        (r.arrivalToken && (!arrival || !isToken(*r.arrivalToken)))) {
        throw ArgumentError("Invalid arrival check-in");
    }
    if (location && !r.meetingPoint && !r.sos) throw ArgumentError("Location requires an explicit meeting point or SOS");
    // The byte limit applies to the text before trimming, so surrounding blanks count towards it,
    // while emptiness is judged after trimming.
    if (r.text.size() > kMaxGroupTextBytes || trimGroupText(r.text).empty() || !isValidUtf8(r.text)) {
        throw ArgumentError("Invalid group text");
    }
}

QCoro::Task<std::string> GroupPosting::post(GroupPostRequest request) {
    checkGroupPostRequest(request, m_core.now());
    const std::string text = trimGroupText(request.text);
    // What is left of the window, counted from the action. For an action 3 hours ago this is 21
    // hours, so remainingMs becomes 75,600,000; without an action time it is the full 86,400,000.
    const std::int64_t remainingUs =
        request.actionTime
            ? std::chrono::duration_cast<std::chrono::microseconds>(kActionWindow - (m_core.now() - *request.actionTime))
                  .count()
            : std::chrono::duration_cast<std::chrono::microseconds>(kActionWindow).count();
    const std::int64_t remainingMs = remainingUs / 1000;

    // Shared, because the guard and the change each hold a copy of the pointer and must see the
    // same record.
    auto commit = std::make_shared<PostCommit>();
    commit->admission = request.canAdmit;
    // For a poll the captured authority takes the place of the plain admission; canAdmit is handed
    // to it along with the expected epoch.
    if (request.poll) {
        commit->admission =
            captureGroupPollAuthority(m_core, request.groupId, request.canAdmit, true, request.expectedEpoch);
    }
    std::function<bool()> guard;
    // With no caller check, quote or poll there is nothing to ask, and the guard stays empty.
    if (request.canAdmit || request.replyTo || request.poll) {
        guard = [commit, this] {
            // Comes first so that a repeat succeeds even when the caller no longer admits a new
            // post.
            if (commit->repeat) return true;
            if (commit->admission && !commit->admission()) return false;
            if (!commit->quoted) return true;
            // The quoted message must still be quotable at the commit: its author may have been
            // blocked, or it may have run out, since the change looked it up. An entry without an
            // expiry is refused.
            const auto* author = commit->quoted->get("author").text();
            if (author != nullptr && m_core.blocked(*author)) return false;
            const auto* expires = commit->quoted->get("expires").integer();
            return expires != nullptr && m_core.nowMs() < *expires;
        };
    }
    const auto commitCheck = [commit, guard] { return !guard || guard(); };

    auto result = std::make_shared<std::string>();
    // The request is taken by reference, which holds because it lives in the frame of post(),
    // suspended while the change is awaited. The body itself awaits nothing, so once started it
    // runs to its end or throws.
    std::function<QCoro::Task<void>()> mutation = [this, &request, text, remainingMs, commit, commitCheck,
                                                   result]() -> QCoro::Task<void> {
        GroupEngineCore& core = m_core;
        core.purge();
        PrivateGroup* group = core.state.editGroup(request.groupId);
        const std::string local = core.localId();
        // Being listed as joined is not enough: the local member must also have a roster entry,
        // and the group must be both accepted and permitted.
        if (group == nullptr || !core.permitted(*group) || !group->accepted ||
            std::find(group->joined.begin(), group->joined.end(), local) == group->joined.end() ||
            !group->hasRosterEntry(local)) {
            throw StateError("Group not accepted");
        }
        // An attachment still counts as ordinary here. The flag decides whether express goes into
        // the content and the entry.
        const bool ordinaryText =
            !request.meetingPoint && !request.safetyStatus && !request.sos && !request.arrival && !request.sosUpdate;
        const std::string publicId = core.inputs.identity->id();
        std::optional<std::string> token = request.actionToken;
        // Since no more than one token gets through the request checks, the order of this list
        // does not matter.
        for (const auto* other : {&request.safetyToken, &request.arrivalToken, &request.sosToken, &request.sosUpdateToken}) {
            if (!token && *other) token = *other;
        }
        // Runs before the admission, epoch and quote checks, so a repeat returns the first id even
        // if those have changed since. It takes no sequence number and queues nothing. The same
        // token with other content is an error, as two posts would otherwise share one id.
        if (token) {
            const std::string repeatId = publicId + ":" + *token;
            for (const auto& entry : group->messages) {
                if (entry->get("id") != Value(repeatId)) continue;
                if (entry->get("author") == Value(local) && sameContent(*entry, request, text, ordinaryText)) {
                    commit->repeat = true;
                    *result = repeatId;
                    co_return;
                }
                throw StateError("Request already has different content");
            }
        }
        if (!commitCheck()) throw GroupAdmissionCancelled();
        // The caller chose its recipients at a certain epoch; if the group has moved on, the post
        // fails instead of reaching a different set of members.
        if (request.expectedEpoch && *request.expectedEpoch != group->epoch()) {
            throw StateError("Meeting recipients changed");
        }
        if (request.sosUpdate) {
            // An update needs one of the author's own SOS entries that is still open. No final
            // status, "info", or a status that cannot be read all count as open.
            const bool open = std::any_of(group->messages.begin(), group->messages.end(), [&](const GroupEntryMap& e) {
                if (e->get("id") != Value(request.sosUpdate->reference) || !e->get("sos").isTrue() ||
                    e->get("author") != Value(local)) {
                    return false;
                }
                const auto* final = e->get("sosFinalStatus").text();
                return final == nullptr || *final == "info" || !authorUpdateStatusFromWire(*final);
            });
            if (!open) throw StateError("Original group SOS unavailable");
        }
        if (request.replyTo) {
            const auto quoted = std::find_if(group->messages.begin(), group->messages.end(),
                                             [&](const GroupEntryMap& e) { return e->get("id") == Value(*request.replyTo); });
            if (quoted == group->messages.end() || !isPlainTextEntry(**quoted)) throw GroupAdmissionCancelled();
            // From here on the commit check covers the quoted entry as well, so it is asked again
            // at once and later around the write.
            commit->quoted = *quoted;
            if (!commitCheck()) throw GroupAdmissionCancelled();
        }
        // The limit itself can still be given out: at kMaxSequence - 1 the post gets kMaxSequence,
        // and the next one is refused.
        if (group->nextSequence >= PrivateGroup::kMaxSequence) throw StateError("Invalid stored sequence");
        const std::int64_t sequence = ++group->nextSequence;
        // Built in the same way as the repeat id above; the two must stay alike or repeats would
        // go unnoticed. Without a token the id is fresh, so sending again makes a second post.
        const std::string messageId = publicId + ":" + (token ? *token : newToken());

        std::vector<const PeerProfile*> recipients;
        for (const PeerProfile* member : groupRosterMembers(*group)) {
            if (member->id == local || core.blocked(member->id) || !groupListHas(group->joined, member->id)) continue;
            recipients.push_back(member);
        }
        // With every other member blocked or not joined, nobody could receive the post, so no
        // entry is kept for it.
        if (recipients.empty()) throw StateError("No joined members");
        // Carried entries of other members make way for the device's own.
        if (core.state.tables.queue.size() - carriedGroupQueueEntries(core) + recipients.size() >
            GroupEngineState::kMaxQueue) {
            throw StateError("Group queue full");
        }

        Value::List mentionWire;
        if (!request.mentions.empty()) {
            Value::List offered;
            for (const auto& mention : request.mentions) offered.push_back(mention.toWire());
            // What groupMentions returns is used, not the list as requested. If nothing comes
            // back, the content and the entry both go without mentions.
            for (const auto& mention : groupMentions(core, *group, local, text, Value(std::move(offered)))) {
                mentionWire.push_back(mention.toWire());
            }
        }
        ValueMap content;
        content.append("message", messageId);
        content.append("text", text);
        if (request.poll) content.append("poll", request.poll->toWire());
        if (request.replyTo) content.append("replyTo", *request.replyTo);
        if (!mentionWire.empty()) content.append("mentions", Value(mentionWire));
        if (request.express && ordinaryText) content.append("express", *request.express);
        content.append("contentType", request.meetingPoint ? "meeting" : "text");
        if (request.attachment) content.append("attachment", Value(request.attachment->toJson()));
        if (request.safetyStatus) content.append("safety", true);
        if (request.sos) content.append("sos", true);
        // The sealed content carries just the reference and the status name, whereas the stored
        // entry keeps the toJson() form that sameContent compares with.
        if (request.sosUpdate) {
            ValueMap update;
            update.append("ref", request.sosUpdate->reference);
            update.append("status", std::string(authorUpdateStatusName(request.sosUpdate->status)));
            content.append("sosUpdate", Value(std::move(update)));
        }
        if (request.arrival) content.append("arrival", request.arrival->toJson());
        if (request.location) content.append("location", request.location->toJson());
        // Turned to text once, so every recipient gets identical content under a separate seal.
        const std::string contentText = toJsonText(Value(content));

        // Used for choosing the queue priority and then dropped; it is not sent.
        ValueMap payload;
        if (request.sos) payload.append("sos", true);
        if (request.sosUpdate) payload.append("sosUpdate", content.get("sosUpdate"));
        if (request.safetyStatus) payload.append("safety", true);
        if (request.express) payload.append("express", *request.express);
        if (request.arrival) payload.append("arrival", request.arrival->toJson());
        GroupEnqueueOptions options;
        options.priority = groupPostPriority(payload);

        ValueMap statuses;
        for (const PeerProfile* recipient : recipients) {
            // Differs per recipient and is part of the seal's context, so a sealed body is bound
            // to its group, epoch, message and target.
            const std::string parcelId = group->id() + ":" + messageId + ":" + recipient->id;
            ValueMap body;
            body.append("id", parcelId);
            body.append("kind", "post");
            body.append("group", group->id());
            body.append("epoch", group->epoch());
            body.append("author", local);
            body.append("target", recipient->id);
            body.append("sequence", sequence);
            body.append("message", messageId);
            // Throws out of the whole change instead of leaving this member out of the post.
            if (!recipient->identity) throw StateError("Invalid member keys");
            body.append("sealed", Value(SealedPayload::seal(*recipient->identity, contentText,
                                                            groupPostContext(group->id(), group->epoch(), parcelId))));
            ValueMap packet = signGroupPacket(core, std::move(body), remainingMs);
            enqueueGroupPacket(core, packet, group->id(), options);
            statuses.append(recipient->id, "pending");
        }

        const std::int64_t now = core.nowMs();
        // The shown time is that of the action, but the expiry counts from now with the reduced
        // lifetime. Acted at 09:00 and sent at 12:00, the entry says 09:00 and expires at 12:00
        // plus 21 hours, 09:00 the next day.
        const std::int64_t time =
            request.actionTime
                ? std::chrono::duration_cast<std::chrono::milliseconds>(request.actionTime->time_since_epoch()).count()
                : now;
        ValueMap entry;
        entry.append("id", messageId);
        entry.append("author", local);
        entry.append("authorName", core.localProfile().name);
        entry.append("groupName", group->name());
        entry.append("text", text);
        if (core.restricted()) entry.append("noStore", true);
        if (request.replyTo) entry.append("replyTo", *request.replyTo);
        if (!mentionWire.empty()) {
            // The content already took its copy of the mentions, so the list can be moved away
            // here.
            entry.append("mentions", Value(std::move(mentionWire)));
            entry.append("mentionEpoch", group->epoch());
        }
        if (request.poll) {
            entry.append("poll", request.poll->toWire());
            entry.append("pollEpoch", group->epoch());
        }
        if (request.express && ordinaryText) entry.append("express", *request.express);
        entry.append("contentType", request.meetingPoint ? "meeting" : "text");
        if (request.attachment) {
            entry.append("attachment", Value(request.attachment->toJson()));
            // Copied, because the same statuses are moved into the entry's own status further
            // down.
            entry.append("attachmentStatus", Value(statuses));
        }
        if (request.safetyStatus) entry.append("safety", true);
        if (request.sos) entry.append("sos", true);
        if (request.sosUpdate) entry.append("sosUpdate", request.sosUpdate->toJson());
        if (request.arrival) entry.append("arrival", request.arrival->toJson());
        if (request.location) entry.append("location", request.location->toJson());
        entry.append("time", time);
        entry.append("expires", now + remainingMs);
        entry.append("sequence", sequence);
        entry.append("status", Value(std::move(statuses)));
        // Stored as a shared constant map, so holders of an entry, such as the quoted one in the
        // commit record, keep an unchanging view of it.
        group->messages.push_back(std::make_shared<const ValueMap>(std::move(entry)));
        // The SOS updates are applied after the new entry is in the list, since they work on the
        // group's messages; trimming comes last.
        if (request.sos) applyGroupSosUpdates(core, *group, messageId);
        if (request.sosUpdate) applyGroupSosUpdates(core, *group, request.sosUpdate->reference);
        trimGroupMessages(*group, core.nowMs());
        *result = messageId;
    };
    auto changing = m_core.state.change(std::move(mutation), guard);
    co_await changing;
    // A repeat queued no parcels, so there is nothing to wake the engine for.
    if (!commit->repeat && m_core.kick) m_core.kick();
    std::string id = *result;
    co_return id;
}

}  // namespace ulvox
