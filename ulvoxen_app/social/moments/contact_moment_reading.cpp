/*
 * Builds the paged list of moments shared with one contact from a journal whose pages mix all
 * conversations. Each refresh issues a fresh generation pointer, and views and queued page loads
 * tied to an older one stop counting. Change signals from the journal, the contact directory and
 * the sociable state lead either to another refresh or to retirement, which is final. The actions
 * on a view check it first, then go through the store, the directory or the runtime, and the
 * resulting change signals bring the list up to date.
 */
#include "ulvoxen_app/social/moments/contact_moment_reading.h"

#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/social/moments/contact_moment_ports.h"
#include "ulvoxen_app/social/moments/contact_moment_runtime.h"
#include "ulvoxen_app/social/profile/sociable_mode_service.h"
#include "ulvoxen_app/social/profile/sociable_runtime.h"
#include "ulvoxen_app/storage/history/database_service.h"

namespace ulvox {

// --- view ----------------------------------------------------------------------

ContactMomentView::ContactMomentView(std::weak_ptr<ContactMomentReading> reading, StoredMoment moment,
                                     std::shared_ptr<const void> generation, std::function<bool()> audienceCurrent,
                                     std::string name, bool outgoing)
    : m_reading(std::move(reading)),
      m_moment(std::move(moment)),
      m_generation(std::move(generation)),
      m_audienceCurrent(std::move(audienceCurrent)),
      m_name(std::move(name)),
      m_outgoing(outgoing) {}

// Narrower than current(): it leaves out the page generation and the hidden flag, so it can still
// hold for a view whose page has been replaced or whose moment was just hidden.
bool ContactMomentView::audienceCurrent() { return momentCheckHolds(m_audienceCurrent); }

bool ContactMomentView::current() {
    if (m_retired) return false;
    bool answer = false;
    try {
        const auto reading = m_reading.lock();
        // Generations are compared by pointer, so a view of an earlier refresh fails here even if
        // the new page holds the same moment. A throwing check counts as false and, like any other
        // false answer, retires the view.
        answer = reading && reading->current() && reading->generation() == m_generation && audienceCurrent() &&
                 !reading->directory()->isHidden("moment:" + m_moment.id);
    } catch (...) {
        answer = false;
    }
    if (!answer) m_retired = true;
    return answer;
}

QCoro::Task<bool> MomentHideUndo::call(std::shared_ptr<SocialProfileAction> action) {
    if (!m_undo) co_return false;
    // The local copy keeps the closure and its captures alive across the await, even if close()
    // empties m_undo meanwhile.
    auto hook = m_undo;
    auto undoing = hook(std::move(action));
    const bool done = co_await undoing;
    // Only a successful undo uses up the hook. After a false result or an exception it stays, so
    // the caller can try again with another action.
    if (done) m_undo = {};
    co_return done;
}

// --- reading -------------------------------------------------------------------

std::shared_ptr<ContactMomentReading> ContactMomentReading::create(std::shared_ptr<ContactMomentRuntime> runtime,
                                                                   std::shared_ptr<MomentContactDirectory> directory,
                                                                   std::string contactId) {
    // The constructor is private, which rules out make_shared. start() has to wait until a
    // shared_ptr owns the object, because refresh() calls shared_from_this().
    std::shared_ptr<ContactMomentReading> reading(
        new ContactMomentReading(std::move(runtime), std::move(directory), std::move(contactId)));
    reading->start();
    return reading;
}

ContactMomentReading::ContactMomentReading(std::shared_ptr<ContactMomentRuntime> runtime,
                                           std::shared_ptr<MomentContactDirectory> directory, std::string contactId)
    : m_runtime(std::move(runtime)),
      m_directory(std::move(directory)),
      m_contactId(std::move(contactId)),
      m_generation(std::make_shared<int>(0)) {
    // Accepts only the runtime instance that the service registry itself holds, and only once its
    // store exists, which ContactMomentRuntime creates in onInit().
    const bool registered = m_runtime && m_directory && m_runtime->store() &&
                            m_runtime->services().contains<ContactMomentRuntime>() &&
                            m_runtime->services().read<ContactMomentRuntime>() == m_runtime;
    if (!registered) throw ArgumentError(kForeignRuntime);
    // Captured once for the whole life of the reading: when this policy stops holding, current()
    // turns false, and a new reading is needed to pick up a later policy.
    m_policy = m_runtime->sociable()->captureMomentAudiencePolicy();
}

ContactMomentReading::~ContactMomentReading() {
    for (const auto& listener : m_listeners) disconnect(listener);
}

void ContactMomentReading::start() {
    const auto react = [this] { changed(); };
    const auto& sociable = m_runtime->sociable();
    // The listeners go in before the first refresh, so a change that arrives while the first page
    // loads queues another refresh instead of being missed.
    m_listeners.push_back(connect(sociable.get(), &AppLifecycle::changed, this, react));
    if (const auto& mode = sociable->mode())
        m_listeners.push_back(connect(mode.get(), &AppLifecycle::changed, this, react));
    m_listeners.push_back(connect(m_runtime->store().get(), &MomentDatabaseStore::changed, this, react));
    m_listeners.push_back(connect(m_directory.get(), &MomentContactDirectory::changed, this, react));
    // ready() completes when settle() does, so it also covers refreshes that were queued while the
    // first one was still loading.
    m_ready = SharedResult<void>::fromTask(refresh());
}

// Does not retire anything itself. changed() and refresh() act on a false answer and make it
// permanent through retire().
bool ContactMomentReading::current() {
    if (m_retired || isClosed()) return false;
    try {
        return m_runtime->current() && !m_runtime->store()->isClosed() && momentCheckHolds(m_policy);
    } catch (...) {
        return false;
    }
}

void ContactMomentReading::changed() {
    if (current()) {
        // Nobody awaits this refresh. Load failures are kept in m_error by step(), so dropping the
        // result loses nothing.
        auto refreshing = SharedResult<void>::fromTask(refresh());
        (void)refreshing;
    } else {
        retire();
    }
}

void ContactMomentReading::retire() {
    if (m_retired || isClosed()) return;
    m_retired = true;
    // The new pointer matches no view and no queued step, so both drop out at their next
    // generation check. Retiring twice, or after closing, does nothing.
    m_generation = std::make_shared<int>(0);
    m_views.clear();
    m_nextCursor.reset();
    update();
}

std::vector<std::shared_ptr<ContactMomentView>> ContactMomentReading::items() {
    std::vector<std::shared_ptr<ContactMomentView>> out;
    for (const auto& view : m_views) {
        // Checked on every call, since a deadline can pass without any change signal. A view that
        // fails once is left out from then on.
        if (view->current()) out.push_back(view);
    }
    return out;
}

bool ContactMomentReading::hasNext() { return current() && m_nextCursor.has_value(); }
bool ContactMomentReading::hasPrevious() { return current() && !m_previousCursors.empty(); }

QCoro::Task<void> ContactMomentReading::refresh() {
    auto self = shared_from_this();
    if (!current()) {
        retire();
        co_return;
    }
    // Only the address matters as the identity of this refresh; the stored 0 is never read.
    auto generation = std::make_shared<int>(0);
    m_generation = generation;
    // Taken now, so a step that waits in the chain loads the page that was asked for at this
    // moment.
    const auto cursor = m_pageStart;
    m_views.clear();
    m_nextCursor.reset();
    m_loading = true;
    m_error = nullptr;
    update();
    // Steps are queued on one chain. A refresh that was overtaken while queued finds another
    // generation in m_generation and returns without touching the store.
    m_refreshTail = m_chain.run([self, generation, cursor]() { return self->step(generation, cursor); });
    ++m_refreshes;
    auto settling = settle();
    co_await settling;
}

// Waits until no newer refresh has been queued. If the count is 1 before the await and a second
// refresh makes it 2, the values differ and the loop waits on the new tail; the next round sees 2
// and 2 and ends. Failures of the tail are ignored here.
QCoro::Task<void> ContactMomentReading::settle() {
    auto self = shared_from_this();
    while (current()) {
        const auto queued = m_refreshes;
        try {
            auto waiting = m_refreshTail;
            co_await waiting;
        } catch (...) {
        }
        if (queued == m_refreshes) break;
    }
}

QCoro::Task<void> ContactMomentReading::step(std::shared_ptr<const void> generation,
                                             std::optional<std::string> cursor) {
    auto self = shared_from_this();
    if (!current() || m_generation != generation) co_return;
    try {
        // A journal page may hold nothing for this contact, so the loop moves on until it has at
        // least one view or the journal ends. If the first page yields no view but has a cursor,
        // the second is read at once, and the user does not see an empty page in between.
        for (;;) {
            auto reading = m_runtime->store()->page(cursor);
            const MomentPage page = co_await reading;
            // The reading may have been retired or refreshed during the await. Writing the result
            // then would put views of an old generation into the new list.
            if (!current() || m_generation != generation) co_return;
            std::vector<std::shared_ptr<ContactMomentView>> kept;
            for (const auto& moment : page.items) {
                if (auto made = view(moment, generation)) kept.push_back(std::move(made));
            }
            if (!kept.empty() || !page.cursor) {
                m_views = std::move(kept);
                m_nextCursor = page.cursor;
                break;
            }
            cursor = page.cursor;
        }
    } catch (...) {
        if (current() && m_generation == generation) m_error = std::current_exception();
    }
    // Only the refresh that still owns the generation clears the flag; an overtaken one leaves it
    // to its successor.
    if (!isClosed() && m_generation == generation) {
        m_loading = false;
        update();
    }
}

// Returns null for a moment that is not between this account and the contact, or that may not be
// shown now. With account A and contact B, a moment from A to B and one from B both give peer B,
// while one from A to C gives peer C and is dropped.
std::shared_ptr<ContactMomentView> ContactMomentReading::view(const StoredMoment& moment,
                                                              const std::shared_ptr<const void>& generation) {
    const auto& content = moment.content;
    const bool outgoing = content.author == m_runtime->account();
    const std::string peer = outgoing ? content.audience.id : content.author;
    if (peer != m_contactId || content.audience.kind != MomentAudience::kContact) return nullptr;
    // In both directions this is the contact's key as recorded in the moment. An own moment
    // without a recorded recipient key gives an empty string and is refused below.
    const std::string fingerprint =
        outgoing ? moment.recipientFingerprint.value_or(std::string()) : moment.authorFingerprint;
    const auto contact = m_directory->knownContact(peer);
    if (!contact || !contact->identity || fingerprint.empty()) return nullptr;
    if (outgoing && moment.authorFingerprint != m_directory->ownIdentityId()) return nullptr;
    // Pins the contact's standing as of now. Any later change of the revision makes the check
    // fail, even if the contact's permissions end up the same.
    const auto revision = m_directory->accessRevision(peer);
    DatabaseService* database = &m_runtime->store()->database();
    struct Check {
        ProtocolTime last;
        bool failed = false;
    };
    // Held by pointer because copying a std::function copies its captures. All copies thus share
    // one failure flag and one latest time.
    auto state = std::make_shared<Check>(Check{database->incomingFileNow()});
    // Weak, so a view kept by a caller does not keep the runtime or the directory alive.
    const std::weak_ptr<ContactMomentRuntime> runtime = m_runtime;
    const std::weak_ptr<MomentContactDirectory> directory = m_directory;
    auto policy = m_policy;
    const ProtocolTime deadline = moment.deadline;
    const std::string authorFingerprint = moment.authorFingerprint;
    auto audienceCurrent = [state, runtime, directory, policy, database, deadline, peer, revision, fingerprint,
                            outgoing, authorFingerprint] {
        if (state->failed) return false;
        bool answer = false;
        try {
            const auto moments = runtime.lock();
            const auto contacts = directory.lock();
            const ProtocolTime now = database->incomingFileNow();
            // Time may not run backwards: after a pass at 100, a reading of 99 fails for good. The
            // deadline is exclusive, so now equal to the deadline already fails.
            answer = moments && contacts && moments->current() && momentCheckHolds(policy) && now >= state->last &&
                     now < deadline && contacts->accessRevision(peer) == revision &&
                     contacts->identityFingerprint(peer) == fingerprint && contacts->hasConversationConsent(peer) &&
                     !contacts->isBlocked(peer) && contacts->showsProfile(peer) &&
                     (!outgoing || authorFingerprint == contacts->ownIdentityId());
            if (answer) state->last = now;
        } catch (...) {
            answer = false;
        }
        if (!answer) state->failed = true;
        return answer;
    };
    auto made = std::make_shared<ContactMomentView>(weak_from_this(), moment, generation, std::move(audienceCurrent),
                                                    sanitizeNickname(contact->name), outgoing);
    // Runs the full check once, including the hidden flag, so hidden or expired moments do not
    // count towards a filled page.
    return made->current() ? made : nullptr;
}

// Keeps a stack of page starts. From the first page (no cursor) with next c1, the stack becomes
// [none] and the start c1; one page further it is [none, c1]. previousPage() pops these in
// reverse, and none leads back to the first page. Both refuse to move while a page is loading,
// when m_nextCursor is not yet known.
QCoro::Task<void> ContactMomentReading::nextPage() {
    if (!current() || !m_nextCursor || m_loading) co_return;
    m_previousCursors.push_back(m_pageStart);
    m_pageStart = m_nextCursor;
    auto refreshing = refresh();
    co_await refreshing;
}

QCoro::Task<void> ContactMomentReading::previousPage() {
    if (!current() || m_previousCursors.empty() || m_loading) co_return;
    m_pageStart = m_previousCursors.back();
    m_previousCursors.pop_back();
    auto refreshing = refresh();
    co_await refreshing;
}

bool ContactMomentReading::belongs(const std::shared_ptr<ContactMomentView>& view) const {
    return view && view->reading().lock().get() == this;
}

QCoro::Task<std::shared_ptr<MomentHideUndo>> ContactMomentReading::hide(std::shared_ptr<ContactMomentView> view,
                                                                        std::shared_ptr<SocialProfileAction> action,
                                                                        bool report) {
    auto self = shared_from_this();
    if (!belongs(view) || view->outgoing() || !view->current() || !action) co_return std::shared_ptr<MomentHideUndo>();
    if (report && !m_directory->termsAccepted()) co_return std::shared_ptr<MomentHideUndo>();
    // Claimed last, so a request refused by the checks above does not use up the action.
    if (!action->claim()) co_return std::shared_ptr<MomentHideUndo>();
    const auto store = m_runtime->store();
    const std::string key = view->moment().id;
    // The check uses audienceCurrent() because current() turns false as soon as the moment is
    // hidden, which would also defeat the undo below.
    auto hiding = store->setHidden(key, true, [view, action] { return view->audienceCurrent() && action->current(); });
    co_await hiding;
    co_return std::make_shared<MomentHideUndo>(
        [store, key, view](std::shared_ptr<SocialProfileAction> again) -> QCoro::Task<bool> {
            // Undoing needs an action of its own; the one that hid the moment is already claimed.
            if (!again || !view->audienceCurrent() || !again->claim()) co_return false;
            auto showing =
                store->setHidden(key, false, [view, again] { return view->audienceCurrent() && again->current(); });
            co_await showing;
            co_return true;
        });
}

QCoro::Task<bool> ContactMomentReading::block(std::shared_ptr<ContactMomentView> view,
                                              std::shared_ptr<SocialProfileAction> action) {
    auto self = shared_from_this();
    if (!belongs(view) || view->outgoing() || !view->current() || !action || !action->claim()) co_return false;
    if (!view->audienceCurrent() || !action->current()) co_return false;
    auto blocking = m_directory->block(view->moment().content.author);
    co_await blocking;
    co_return true;
}

QCoro::Task<bool> ContactMomentReading::withdraw(std::shared_ptr<ContactMomentView> view,
                                                 std::shared_ptr<SocialProfileAction> action) {
    auto self = shared_from_this();
    if (!belongs(view) || !view->outgoing() || !view->current()) co_return false;
    // The action is handed on unclaimed, unlike in hide() and block().
    auto withdrawing = m_runtime->withdraw(view->moment(), std::move(action));
    co_return co_await withdrawing;
}

QCoro::Task<void> ContactMomentReading::onClose() {
    // Repeated calls share one closing and all wait for its end.
    if (!m_closing) {
        auto self = shared_from_this();
        // The reading is passed as a parameter, which is stored in the coroutine frame. A capture
        // would belong to the temporary lambda and be gone after the first suspension.
        m_closing =
            SharedResult<void>::fromTask([](std::shared_ptr<ContactMomentReading> reading) -> QCoro::Task<void> {
                // Retiring first makes a running step stop at its next check, and disconnecting
                // keeps signals from starting more work. Only after the last step has ended is the
                // lifecycle closed.
                reading->retire();
                for (const auto& listener : reading->m_listeners) disconnect(listener);
                reading->m_listeners.clear();
                try {
                    auto tail = reading->m_refreshTail;
                    co_await tail;
                } catch (...) {
                }
                reading->closeLifecycle();
            }(self));
    }
    auto closing = *m_closing;
    co_await closing;
}

}  // namespace ulvox
