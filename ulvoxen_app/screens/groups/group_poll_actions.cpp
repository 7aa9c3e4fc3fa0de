/*
 * Builds a yes-or-no guard from a snapshot of the screen and the group, and runs posting, voting,
 * closing and the voters list behind it. An action takes the guard and asks it at once; posting,
 * voting and closing then pass it into the engine call so that it can be asked again there. The
 * close dialog narrows the guard further with its own route and lifetime. The form host, the close
 * step and the voters reader hold copies of the ports and ids instead of a pointer to
 * GroupPollActions, so they may outlive that object.
 */
#include "ulvoxen_app/screens/groups/group_poll_actions.h"

#include <exception>
#include <utility>

#include <QCoroTask>
#include <QVariantMap>

#include <QtGlobal>

namespace ulvox {
namespace {

const Value* entryField(const ValueMap& map, std::string_view key) { return map.find(key); }

// Reads the id as text; a null message, a missing id and an id without text all give an empty
// string.
std::string entryId(const GroupEntryMap& message) {
    if (!message) return {};
    const Value* id = entryField(*message, "id");
    return id != nullptr && id->text() != nullptr ? *id->text() : std::string();
}

}  // namespace

// Takes the generation counters now and compares them for equality later, so an old guard stays
// refused after a pause even when resumed() is true again. With a pause counter of 4 at capture,
// one trip to the background makes it 5, and 5 != 4.
GroupPollCheck captureGroupPollSurface(const GroupPollScreen& screen, std::shared_ptr<const PrivateGroup> group,
                                       GroupEntryMap message) {
    // A missing group still yields a callable guard, one that says no, so callers can ask it
    // without a null test.
    if (!group) return [] { return false; };
    const std::uint64_t pause = screen.pauseGeneration();
    const std::uint64_t engine = screen.engineGeneration();
    const std::uint64_t route = screen.route();
    GroupPollCheck visible = screen.captureVisibleContent();
    // The stored poll as it was when the card was built. The engine copies an
    // entry on every edit (a vote arriving sets its held votes), so the post
    // is matched by id and by its poll value, not by the entry's address.
    std::optional<Value> poll;
    // No message leaves poll unset, and the guard then stops at the group checks; a message
    // without a poll field stores a null value instead, which keeps the two cases apart.
    if (message) {
        const Value* held = entryField(*message, "poll");
        poll = held != nullptr ? *held : Value::null();
    }
    // The lambda owns copies of the ports and a share of the group, so the id, manifest and
    // signature it compares against are still there when the guard is asked much later.
    return [screen, group = std::move(group), id = entryId(message), poll = std::move(poll), pause, engine, route,
            visible = std::move(visible)] {
        if (!screen.resumed()) return false;
        if (screen.pauseGeneration() != pause) return false;
        if (screen.shownGroupId() != group->id()) return false;
        if (screen.engineGeneration() != engine) return false;
        if (screen.route() != route) return false;
        if (!visible || !visible()) return false;
        if (!screen.groupsAvailable()) return false;
        if (!screen.groupPermitted(*group)) return false;
        std::shared_ptr<const PrivateGroup> now;
        // The group is looked up afresh by id, since the list may hold a newer object than the
        // captured one. A replacement with the same manifest and signature still passes.
        for (const auto& candidate : screen.groups()) {
            if (candidate && candidate->id() == group->id()) {
                now = candidate;
                break;
            }
        }
        if (!now || !now->accepted || now->manifest() != group->manifest() || now->signature() != group->signature())
            return false;
        if (!poll) return true;
        for (const GroupEntryMap& entry : now->messages) {
            if (!entry || entryId(entry) != id) continue;
            // The first entry with the id decides: a missing or different poll ends with no, and
            // an equal one leaves the answer to showsGroupMessage.
            const Value* held = entryField(*entry, "poll");
            if (held == nullptr || !(*held == *poll)) return false;
            return screen.showsGroupMessage(*now, *entry);
        }
        return false;
    };
}

// Walks the roster instead of the votes, which keeps roster order and drops votes of ids that are
// not members. The pointers refer to the group's own member records, so the group must outlive the
// result.
std::vector<const PeerProfile*> groupPollVoters(const PrivateGroup& group, const GroupPollView& view,
                                                std::size_t option, const std::set<std::string>& blocked,
                                                const std::set<std::string>& muted) {
    std::vector<const PeerProfile*> out;
    // Choices are a bit mask in a signed 64-bit value, bit n for option n. The limit admits
    // options 0 to 62, which stays below the sign bit and clear of a shift by 64, which is
    // undefined.
    if (option >= 63) return out;
    for (const PeerProfile& member : group.members()) {
        if (blocked.count(member.id) != 0 || muted.count(member.id) != 0) continue;
        const auto vote = view.votes.find(member.id);
        const std::int64_t choices = vote != view.votes.end() ? vote->second : 0;
        // With choices 5, binary 101, options 0 and 2 each leave a lowest bit of 1, while option 1
        // gives 2 & 1 = 0, so the member is listed under options 0 and 2. A member without a vote
        // has choices 0 and is listed nowhere.
        if (((static_cast<std::uint64_t>(choices) >> option) & 1U) != 0) out.push_back(&member);
    }
    return out;
}

GroupPollVotersContent groupPollVotersContent(const PrivateGroup* group, const std::optional<GroupPollView>& view,
                                              std::size_t option, const std::set<std::string>& blocked,
                                              const std::set<std::string>& muted, const AppLocalizations& texts) {
    GroupPollVotersContent content;
    content.title = texts.groupPollVoters();
    content.closeLabel = texts.close();
    // The test also bounds the index used in options()[option] below: with 3 options, index 2
    // passes and index 3 gives the unavailable line.
    if (group == nullptr || !view || option >= view->poll.options().size()) {
        content.unavailable = texts.groupPollUnavailable();
        return content;
    }
    content.available = true;
    content.option = QString::fromStdString(view->poll.options()[option]);
    for (const PeerProfile* voter : groupPollVoters(*group, *view, option, blocked, muted))
        content.voters.push_back(QString::fromStdString(voter->name));
    // The list is also empty when everyone who chose the option is blocked or muted.
    if (content.voters.isEmpty()) content.noVoters = texts.groupPollNoVoters();
    return content;
}

// The keys are plain strings, so renaming one means renaming it in whatever reads the map too; the
// compiler does not notice a mismatch.
QVariantMap GroupPollVotersContent::toVariant() const {
    return QVariantMap{{QStringLiteral("title"), title},          {QStringLiteral("available"), available},
                       {QStringLiteral("unavailable"), unavailable}, {QStringLiteral("option"), option},
                       {QStringLiteral("noVoters"), noVoters},    {QStringLiteral("voters"), voters},
                       {QStringLiteral("closeLabel"), closeLabel}};
}

GroupPollCloseDialogModel::GroupPollCloseDialogModel(GroupPollCheck surface, Close close, AppLocalizations texts,
                                                     QObject* parent)
    : QObject(parent), m_surface(std::move(surface)), m_close(std::move(close)), m_texts(std::move(texts)) {}

GroupPollCloseDialogModel::~GroupPollCloseDialogModel() = default;

// Latches the first report of false in m_left, so a later true cannot bring the dialog back. The
// signal is needed because closeEnabled depends on both flags.
void GroupPollCloseDialogModel::setRouteCurrent(bool current) {
    if (!current) m_left = true;
    m_routeCurrent = current;
    Q_EMIT changed();
}

// Asks its own flags before the surface, so a dialog that was left answers no without running the
// guard. An empty guard also counts as no.
bool GroupPollCloseDialogModel::current() const { return m_routeCurrent && !m_left && m_surface && m_surface(); }

// Ignores a second press while a close is running. After a failure m_closing is false again, so
// another press works as long as current() holds.
void GroupPollCloseDialogModel::close() {
    if (m_closing || !current()) return;
    m_tasks.start([this]() -> QCoro::Task<void> { return closeSteps(); }, "group poll close");
}

QCoro::Task<void> GroupPollCloseDialogModel::closeSteps() {
    // m_alive dies with the model, so this weak reference, kept in the coroutine's frame, tells
    // after the wait whether the model still exists.
    const std::weak_ptr<const int> alive = m_alive;
    m_closing = true;
    m_failed = false;
    Q_EMIT changed();
    // Expiry is tested first, since current() reads members and must not run once the model is
    // gone.
    GroupPollCheck check = [this, alive] { return !alive.expired() && current(); };
    try {
        // The call sits inside the try, so an exception thrown before any wait is handled like one
        // from the awaited task.
        auto closing = m_close(check);
        co_await closing;
        if (alive.expired()) co_return;
        // Cleared before either signal, so a handler that reads closing or closeEnabled sees the
        // finished state.
        m_closing = false;
        Q_EMIT changed();
        if (current()) Q_EMIT closeRequested();
        co_return;
    } catch (const std::exception& error) {
        qDebug("A poll was not closed: %s", error.what());
    }
    // The failure path needs its own expiry test, because the exception may arrive after the model
    // was destroyed. m_failed then switches text() to the error until the next attempt clears it.
    if (alive.expired()) co_return;
    m_failed = true;
    m_closing = false;
    Q_EMIT changed();
}

GroupPollActions::GroupPollActions(GroupPollScreen screen, GroupPollEngine engine, AppLocalizations texts)
    : m_screen(std::move(screen)), m_engine(std::move(engine)), m_texts(std::move(texts)) {}

GroupPollActions::~GroupPollActions() = default;

GroupPollCheck GroupPollActions::captureSurface(std::shared_ptr<const PrivateGroup> group,
                                                GroupEntryMap message) const {
    return captureGroupPollSurface(m_screen, std::move(group), std::move(message));
}

std::optional<GroupPollFormModel::Host> GroupPollActions::createPollHost(
    std::shared_ptr<const PrivateGroup> group) const {
    if (!group) return std::nullopt;
    GroupPollCheck surface = captureSurface(group);
    const std::optional<GroupPollCheck> creation = m_engine.capturePollCreation(group->id());
    // The optional and the function inside it are both tested before the call, as calling an empty
    // std::function throws.
    if (!surface() || !creation || !*creation || !(*creation)()) return std::nullopt;
    // Joins both guards by value; the result is worked out anew at each call and serves the form's
    // available and current as well as the submit step.
    GroupPollCheck allowed = [surface, creation = *creation] { return surface() && creation(); };
    GroupPollFormModel::Host host;
    host.available = allowed;
    host.current = allowed;
    host.resumed = m_screen.resumed;
    host.fitness = std::make_shared<GroupEnginePollFitness>();
    auto post = m_engine.postPoll;
    // Group id and epoch are fixed when the host is made, not when the form is sent: a form opened
    // at epoch 7 posts with 7 even if the group has reached 8 by then.
    host.submit = [post, allowed, groupId = group->id(), epoch = group->epoch()](
                      std::string question, GroupPoll poll, std::function<bool()> formCurrent) -> QCoro::Task<void> {
        // An absent form check counts as a yes; the surface and creation guards still have to
        // hold.
        GroupPollCheck canAdmit = [allowed, formCurrent] { return allowed() && (!formCurrent || formCurrent()); };
        return post(groupId, std::move(question), epoch, std::move(poll), std::move(canAdmit));
    };
    return host;
}

QCoro::Task<void> GroupPollActions::vote(std::shared_ptr<const PrivateGroup> group, GroupEntryMap message,
                                         std::size_t option) {
    if (!group || !message) co_return;
    GroupPollCheck surface = captureSurface(group, message);
    if (!surface() || !m_screen.routeCurrent()) co_return;
    // Feedback comes after the guard and before the engine call, so a tap the guard turns down
    // gives none and an accepted one does not wait for the engine.
    if (m_engine.tapFeedback) m_engine.tapFeedback();
    // Copied out of m_screen so that the guard built next does not capture this.
    const auto routeCurrent = m_screen.routeCurrent;
    GroupPollCheck current = [surface, routeCurrent] { return surface() && routeCurrent(); };
    // Nothing of this object is used after the wait: the conversation may
    // have gone meanwhile, and the guard then fails.
    const auto showError = m_engine.showError;
    try {
        auto voting = m_engine.vote(group->id(), entryId(message), current, group->epoch(), option);
        co_await voting;
    } catch (const std::exception& error) {
        qDebug("A poll vote was refused: %s", error.what());
        if (current() && showError) showError();
    }
}

std::unique_ptr<GroupPollCloseDialogModel> GroupPollActions::closeDialog(std::shared_ptr<const PrivateGroup> group,
                                                                         GroupEntryMap message) const {
    if (!group || !message) return nullptr;
    GroupPollCheck surface = captureSurface(group, message);
    if (!surface()) return nullptr;
    auto close = m_engine.closePoll;
    // The ids and the epoch are fixed now; the check arrives at press time from the dialog, which
    // has added its own route and lifetime to the surface.
    GroupPollCloseDialogModel::Close step = [close, groupId = group->id(), id = entryId(message),
                                             epoch = group->epoch()](GroupPollCheck current) {
        return close(groupId, id, std::move(current), epoch);
    };
    return std::make_unique<GroupPollCloseDialogModel>(std::move(surface), std::move(step), m_texts);
}

std::optional<std::function<GroupPollVotersContent()>> GroupPollActions::voters(
    std::shared_ptr<const PrivateGroup> group, GroupEntryMap message, std::size_t option) const {
    if (!group || !message) return std::nullopt;
    GroupPollCheck surface = captureSurface(group, message);
    // The guard decides twice: a no here means no dialog at all, while a no on a later read gives
    // the dialog its unavailable line.
    if (!surface()) return std::nullopt;
    // Copies of the ports: the dialog may outlive these actions.
    return [screen = m_screen, engine = m_engine, texts = m_texts, surface, groupId = group->id(),
            id = entryId(message), option] {
        // Keeps the group alive for the whole read, since groupPollVotersContent gets only a raw
        // pointer and copies the names out before it returns.
        std::shared_ptr<const PrivateGroup> now;
        for (const auto& candidate : screen.groups()) {
            if (candidate && candidate->id() == groupId) {
                now = candidate;
                break;
            }
        }
        std::optional<GroupPollView> view;
        // When the group or the surface is gone the view stays empty, and that is what leads to
        // the unavailable line.
        if (now && surface()) view = engine.pollFor(groupId, id);
        // An unset port gives an empty set, so nobody is left out on its account.
        const std::set<std::string> blocked = engine.blocked ? engine.blocked() : std::set<std::string>();
        const std::set<std::string> muted = engine.muted ? engine.muted() : std::set<std::string>();
        return groupPollVotersContent(now.get(), view, option, blocked, muted, texts);
    };
}

}  // namespace ulvox
