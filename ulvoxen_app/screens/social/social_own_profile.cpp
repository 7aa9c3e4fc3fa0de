/*
 * Takes the page's draft from load through edits and photo work to save, in coroutines started on
 * m_tasks that hold a shared pointer to the state. The saving, photo-busy and stale flags keep
 * these operations apart, and m_revision remembers which stored state the draft came from. Changes
 * made outside the page arrive through localChanged() and publicChanged(). A shared_ptr must own
 * the object before start() is called, since tasks and actions use shared_from_this() or
 * weak_from_this().
 */
#include "ulvoxen_app/screens/social/social_own_profile.h"

#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/foreground_gate.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

namespace {

ProfileVisibility visibilityOf(const SocialProfile& profile, SocialProfileField field) {
    switch (field) {
        case SocialProfileField::avatar: return profile.avatarVisibility();
        case SocialProfileField::photo: return profile.photoVisibility();
        case SocialProfileField::about: return profile.aboutVisibility();
        case SocialProfileField::availability: return profile.availabilityVisibility();
        case SocialProfileField::interests: return profile.interestsVisibility();
        case SocialProfileField::age: return profile.ageVisibility();
    }
    // Reached only with a value outside the listed fields, which then reads as the closed setting.
    return ProfileVisibility::nobody;
}

SocialProfile withVisibility(const SocialProfile& profile, SocialProfileField field, ProfileVisibility value) {
    // One visibility is set and the other members stay at their defaults, so a single field is
    // handed to copyWith as changed.
    SocialProfileFields fields;
    switch (field) {
        case SocialProfileField::avatar: fields.avatarVisibility = value; break;
        case SocialProfileField::photo: fields.photoVisibility = value; break;
        case SocialProfileField::about: fields.aboutVisibility = value; break;
        case SocialProfileField::availability: fields.availabilityVisibility = value; break;
        case SocialProfileField::interests: fields.interestsVisibility = value; break;
        case SocialProfileField::age: fields.ageVisibility = value; break;
    }
    return profile.copyWith(fields);
}

}  // namespace

SocialOwnProfilePort::~SocialOwnProfilePort() = default;

// The texts are read once here and kept as strings, so later notices need no access to the
// localizations object.
SocialOwnProfileState::SocialOwnProfileState(std::shared_ptr<SocialOwnProfilePort> port,
                                             const AppLocalizations& texts, std::shared_ptr<TimerFactory> timers,
                                             std::function<void()> changed)
    : m_port(std::move(port)),
      m_storageUnavailable(texts.storageUnavailableBody()),
      m_updated(texts.profile_updated()),
      m_attachmentUnavailable(texts.attachmentUnavailable()),
      m_publicModeHint(texts.socialPublicPhotoModeHint()),
      m_choosePhoto(texts.socialProfileChoosePhoto()),
      m_publicNotice(texts.socialPublicPhotoNotice()),
      m_sociableHint(texts.sociablePhotoHint()),
      m_photoHint(texts.socialProfilePhotoHint()),
      m_timers(std::move(timers)),
      m_changed(std::move(changed)) {}

// A running step keeps the state alive through its self parameter, so destruction comes after the
// steps have let go of it.
SocialOwnProfileState::~SocialOwnProfileState() { retireActions(true); }

void SocialOwnProfileState::notify() {
    if (m_changed && m_mounted) m_changed();
}

// --- guards ---------------------------------------------------------------

bool SocialOwnProfileState::current() {
    // An unknown life cycle (none) passes; only a known "not resumed" fails. The route flag starts
    // false, so edits and saves are refused until setRouteCurrent(true) has arrived.
    return m_mounted && m_routeCurrent && m_port->runtimeCurrent() && (!m_resumed || *m_resumed) &&
           appHasForegroundFocus([port = m_port] { return port->nativeFocus(); }, true);
}

// m_hadPublic is set in start(), so public photos attached later do not count for this page.
bool SocialOwnProfileState::publicCurrent() { return m_hadPublic && m_port->publicCurrent(); }

bool SocialOwnProfileState::publicChoiceCurrent() {
    // The choice is bound to the scope it was made in. Chosen under scope A, it stops counting
    // once the port reports scope B, and a null scope does not count either.
    return m_publicChoice && publicCurrent() && m_choiceScope && m_choiceScope == m_port->choiceScope() &&
           m_port->ownerEligible();
}

bool SocialOwnProfileState::publicOffered() {
    return publicCurrent() && m_publicPrepared && m_port->viewerPermitted();
}

bool SocialOwnProfileState::publicAllowed() {
    // Stricter than publicOffered(): with no photo in the draft the option is offered but not
    // allowed, and visibilityRequest() fills in a hint.
    return publicOffered() && m_port->ownerEligible() && !m_port->ownerFailed() && m_photo.has_value();
}

bool SocialOwnProfileState::busy() { return m_saving || m_photoBusy || !m_port->runtimeCurrent() || m_stale; }

bool SocialOwnProfileState::publicFailureShown() { return publicCurrent() && m_port->ownerFailed(); }

bool SocialOwnProfileState::noticeShown() { return m_stale || publicFailureShown(); }

// --- actions --------------------------------------------------------------

std::shared_ptr<SocialProfileAction> SocialOwnProfileState::action() {
    // The state owns its actions through m_actions; a strong pointer in the check would tie the
    // two in a cycle and keep both alive.
    std::weak_ptr<SocialOwnProfileState> weak = weak_from_this();
    return action([weak] {
        const auto self = weak.lock();
        return self && self->current() && !self->m_stale;
    });
}

std::shared_ptr<SocialProfileAction> SocialOwnProfileState::action(std::function<bool()> check) {
    auto made = std::make_shared<SocialProfileAction>(std::move(check));
    m_actions.insert(made);
    return made;
}

void SocialOwnProfileState::release(const std::shared_ptr<SocialProfileAction>& action) {
    if (!action) return;
    // Retired before it leaves the set, so an operation still holding the action sees it as ended.
    action->retire();
    m_actions.erase(action);
}

void SocialOwnProfileState::retireActions(bool retirePicker) {
    // Retired actions stay listed until their operations end.
    for (const auto& live : m_actions) live->retire();
    // The wait is cancelled but not cleared; photoSteps clears its own wait when it ends.
    if (retirePicker && m_pickerWait && !m_pickerWait->isCancelled()) m_pickerWait->cancel();
}

// --- life cycle -----------------------------------------------------------

void SocialOwnProfileState::start() {
    // Must come before both tasks, because publicCurrent() reads it and reload() and
    // prepareSteps() depend on that. The tasks may end in either order.
    m_hadPublic = m_port->publicAttached();
    if (m_hadPublic)
        m_tasks.start([self = shared_from_this()] { return prepareSteps(self); }, "own profile public photos");
    load();
}

void SocialOwnProfileState::setMounted(bool mounted) {
    if (m_mounted && !mounted) {
        retireActions(true);
        // Work that captured the old number now fails its check, even if the page is mounted again
        // later.
        ++m_generation;
    }
    m_mounted = mounted;
}

void SocialOwnProfileState::setRouteCurrent(bool current) {
    if (m_routeCurrent && !current) {
        // A sheet, a dialog or another screen above the page.
        ++m_generation;
        retireActions(true);
    }
    m_routeCurrent = current;
    notify();
}

void SocialOwnProfileState::setLifecycle(std::optional<bool> resumed) {
    m_resumed = resumed;
    if (resumed && *resumed) {
        m_port->refresh();
    } else {
        // The picker's wait is spared because photoSteps is itself waiting for the application to
        // return to the foreground.
        retireActions(false);
    }
    notify();
}

QCoro::Task<void> SocialOwnProfileState::dispose() {
    // Unmounting comes first, so steps that end while close() is awaited find m_mounted false and
    // leave the draft alone.
    setMounted(false);
    co_await m_tasks.close();
}

void SocialOwnProfileState::localChanged() {
    if (!m_mounted) return;
    // The page's own save or photo work can move the revision too, so the running step settles
    // staleness at its end. Before the first reload there is no revision and nothing to be stale
    // against.
    if (!m_saving && !m_photoBusy && m_revision && m_revision != m_port->revision()) m_stale = true;
    notify();
}

void SocialOwnProfileState::publicChanged() {
    if (!m_mounted) return;
    // A choice whose scope or eligibility has gone is dropped, whether it was loaded or made by
    // the user.
    if (m_publicChoice && !publicChoiceCurrent()) {
        m_publicChoice = false;
        m_choiceScope.reset();
    }
    // An untouched choice follows the owner's approval. One the user has just made is not approved
    // until it is saved, so m_photoTouched shields it here.
    if (m_publicPrepared && !m_saving && !m_photoTouched && (!m_port->publicAttached() || !m_port->ownerApproved()))
        m_publicChoice = false;
    notify();
}

// --- load -----------------------------------------------------------------

void SocialOwnProfileState::load(bool retry) {
    m_tasks.start([self = shared_from_this(), retry] { return loadSteps(self, retry); }, "own profile load");
}

QCoro::Task<void> SocialOwnProfileState::loadSteps(std::shared_ptr<SocialOwnProfileState> self, bool retry) {
    bool failed = false;
    try {
        if (retry) {
            co_await self->m_port->retryRead();
        } else {
            co_await self->m_port->ready();
        }
    } catch (...) {
        // Only noted here, so that the mounted check below runs for success and failure alike.
        failed = true;
    }
    if (!self->m_mounted) co_return;
    if (failed) {
        // After a failed first read there is no profile, so canEdit() stays false; a failed retry
        // leaves an earlier draft in place.
        self->m_loading = false;
        self->m_status = self->m_storageUnavailable;
        self->notify();
        co_return;
    }
    self->reload();
}

void SocialOwnProfileState::reload() {
    // Edits in the draft are overwritten here. Without a record the old draft stays, yet the
    // revision and flags below are still renewed.
    if (const auto record = m_port->draft()) {
        m_profile = record->profile();
        m_photo = record->photo();
        m_deadline = record->deadline();
    }
    // Ties the draft to this stored state; save() refuses as soon as the port reports another
    // token.
    m_revision = m_port->revision();
    m_stale = false;
    m_dirty = false;
    m_photoTouched = false;
    // Uses the profile just read: sharing counts as chosen only if the owner approved it and the
    // stored photo visibility is everyone.
    m_publicChoice = publicCurrent() && m_port->ownerApproved() && m_profile &&
                     m_profile->photoVisibility() == ProfileVisibility::everyone;
    m_choiceScope = m_publicChoice ? m_port->choiceScope() : nullptr;
    m_loading = false;
    notify();
}

// --- save -----------------------------------------------------------------

void SocialOwnProfileState::save() {
    // The revision is compared again in case the stored profile moved without localChanged()
    // having been called. An unedited draft may be saved too.
    if (!current() || m_saving || m_photoBusy || m_stale || !m_profile || m_revision != m_port->revision()) return;
    m_tasks.start([self = shared_from_this()] { return saveSteps(self); }, "own profile save");
}

// Tells after a failed save whether the port's pending record is this very edit. If the action
// produced revision R2 and the port is still at R2, it is; if the port has moved to R3, only the
// public owner's admission can still confirm it.
bool SocialOwnProfileState::adopted(const std::shared_ptr<SocialProfileAction>& action) {
    if (!current() || !action->current() || !m_port->pendingFailed()) return false;
    const SocialPageToken now = m_port->revision();
    const SocialPageToken produced = m_port->savedRevision(action);
    return (produced && produced == now) || (publicCurrent() && m_port->ownerAdmitted(action, now));
}

QCoro::Task<void> SocialOwnProfileState::saveSteps(std::shared_ptr<SocialOwnProfileState> self) {
    const auto made = self->action();
    self->m_saving = true;
    self->m_status.reset();
    self->notify();
    std::exception_ptr error;
    try {
        // The path follows what was attached at start. If those public photos are no longer
        // current the save fails, and it does not fall back to the plain one.
        if (!self->m_hadPublic) {
            co_await self->m_port->save(made, self->m_deadline, self->m_photo, *self->m_profile);
        } else {
            if (!self->publicCurrent()) throw FeatureAdmissionCancelled();
            co_await self->m_port->ownerSave(made, self->m_deadline, self->m_revision, self->m_photo,
                                             self->publicChoiceCurrent(), *self->m_profile);
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (self->m_mounted) {
        if (!error) {
            // reload() clears the dirty and stale flags and takes the new revision; the success
            // text follows it.
            self->reload();
            self->m_status = self->m_updated;
        } else {
            // Has to run before release(), which retires the action that adopted() tests. With R1
            // seen and the port still at R1, the draft may simply be saved again; R2 from this
            // save is taken over; R2 from elsewhere makes the page stale, and that notice replaces
            // the failure text.
            const bool taken = self->adopted(made);
            self->m_status = self->m_storageUnavailable;
            if (taken) {
                // The service's pending draft is this edit: it may be saved again.
                self->m_revision = self->m_port->revision();
            } else if (self->m_revision != self->m_port->revision()) {
                self->m_stale = true;
                self->m_status.reset();
            }
        }
    }
    // Outside the mounted check, so the action leaves the set after the page has gone as well.
    self->release(made);
    if (self->m_mounted) {
        self->m_saving = false;
        self->notify();
    }
}

// --- edits ----------------------------------------------------------------

bool SocialOwnProfileState::canEdit() { return current() && !m_saving && !m_photoBusy && m_profile && !m_stale; }

void SocialOwnProfileState::applyAvatar(ComposedProfileAvatar avatar) {
    // A value delivered while a sheet still covers the route is dropped silently, so the route
    // must be current again before it is applied. The other apply methods share this rule.
    if (!current() || !m_profile) return;
    m_profile = m_profile->copyWith({.avatar = std::move(avatar)});
    m_dirty = true;
    notify();
}

void SocialOwnProfileState::applyAbout(const std::string& about) {
    if (!current() || !m_profile) return;
    m_profile = m_profile->copyWith({.about = about});
    m_dirty = true;
    notify();
}

void SocialOwnProfileState::applyAvailability(ProfileAvailability availability,
                                              std::optional<ProfileAvailabilityDeadline> deadline) {
    if (!current() || !m_profile) return;
    m_profile = m_profile->copyWith({.availability = availability});
    // The deadline lives beside the profile and is replaced with every call: passing none removes
    // an earlier one.
    m_deadline = deadline;
    m_dirty = true;
    notify();
}

void SocialOwnProfileState::applyInterests(std::vector<ProfileInterest> interests) {
    if (!current() || !m_profile) return;
    m_profile = m_profile->copyWith({.interests = std::move(interests)});
    m_dirty = true;
    notify();
}

std::optional<SocialVisibilityRequest> SocialOwnProfileState::visibilityRequest(SocialProfileField field) {
    if (!current() || !m_profile || m_saving || m_photoBusy || m_stale) return std::nullopt;
    SocialVisibilityRequest request;
    request.field = field;
    request.current = visibilityOf(*m_profile, field);
    request.age = m_port->profileAge();
    request.restricted = m_port->restricted();
    request.publicAllowed = publicAllowed();
    request.publicOffered = publicOffered();
    // Eligibility is judged first: an owner who is not eligible and has no photo gets the mode
    // hint, not the request to choose a photo.
    if (request.publicOffered && !m_port->ownerEligible()) {
        request.photoHint = m_publicModeHint;
    } else if (request.publicOffered && !m_photo) {
        request.photoHint = m_choosePhoto;
    }
    return request;
}

void SocialOwnProfileState::applyVisibility(SocialProfileField field, ProfileVisibility value) {
    if (!current() || !m_profile) return;
    m_dirty = true;
    if (field == SocialProfileField::photo) {
        m_photoTouched = true;
        // The draft takes the visibility either way; this flag is what later tells ownerSave
        // whether public sharing was chosen.
        m_publicChoice = value == ProfileVisibility::everyone && publicAllowed();
        m_choiceScope = m_publicChoice ? m_port->choiceScope() : nullptr;
    }
    m_profile = withVisibility(*m_profile, field, value);
    notify();
}

QString SocialOwnProfileState::photoMenuHint() {
    if (publicChoiceCurrent()) return m_publicNotice;
    if (m_port->sociableRegistered()) return m_sociableHint;
    return m_photoHint;
}

void SocialOwnProfileState::removePhoto() {
    if (!current()) return;
    m_photo.reset();
    m_publicChoice = false;
    m_choiceScope.reset();
    m_dirty = true;
    // Keeps prepareSteps() from switching sharing on again for a draft whose photo was removed.
    m_photoTouched = true;
    notify();
}

// --- photo ----------------------------------------------------------------

void SocialOwnProfileState::choosePhoto() {
    if (!current() || m_photoBusy || m_saving || m_stale) return;
    m_tasks.start([self = shared_from_this()] { return photoSteps(self); }, "own profile photo");
}

QCoro::Task<void> SocialOwnProfileState::photoSteps(std::shared_ptr<SocialOwnProfileState> self) {
    // Captured before the first wait, so a change at any later point shows up as a difference in
    // the guard.
    const std::uint64_t generation = self->m_generation;
    const SocialPageToken revision = self->m_port->revision();
    const auto wait = std::make_shared<CancellationSource>();
    self->m_pickerWait = wait;
    self->m_photoBusy = true;
    self->m_status.reset();
    self->notify();
    const std::weak_ptr<SocialOwnProfileState> weak = self;
    // Focus and life cycle are left out on purpose of the wait: the application may be in the
    // background while the picker is open. current() joins the test only after the return to the
    // foreground.
    const auto guard = [weak, generation, revision, wait] {
        const auto page = weak.lock();
        return page && page->m_mounted && page->m_port->runtimeCurrent() && page->m_generation == generation &&
               page->m_port->revision() == revision && !wait->isCancelled();
    };
    std::shared_ptr<SocialProfileAction> made;
    bool failed = false;
    try {
        const auto picked = co_await self->m_port->choosePhoto(guard);
        // A picker closed without a choice ends here quietly; only an exception leads to the
        // attachment notice.
        if (picked && guard()) {
            // Waits at most kForegroundLimit, 20 seconds; without the foreground the picked photo
            // is dropped.
            const bool foreground = co_await waitForAppForeground(
                wait->token(), guard, kForegroundLimit, *self->m_timers,
                [port = self->m_port] { return port->nativeFocus(); });
            if (foreground && self->current() && guard()) {
                // Made only now, because setLifecycle() would have retired an earlier action when
                // the application went to the background.
                made = self->action();
                const ProfileThumbnail thumbnail = co_await self->m_port->preparePhoto(picked, made);
                // Preparing takes time, so page, guard and action are tested again before the
                // draft changes.
                if (self->current() && guard() && made->current()) {
                    self->m_photo = thumbnail;
                    self->m_dirty = true;
                }
            }
        }
    } catch (...) {
        failed = true;
    }
    if (failed && self->m_mounted) self->m_status = self->m_attachmentUnavailable;
    if (made) self->release(made);
    if (self->m_pickerWait == wait) self->m_pickerWait.reset();
    if (self->m_mounted) {
        self->m_photoBusy = false;
        // Makes up for localChanged(), which does not mark the page stale while photo work runs.
        if (self->m_port->revision() != self->m_revision) self->m_stale = true;
        self->notify();
    }
}

// --- public photos --------------------------------------------------------

void SocialOwnProfileState::retryPublic() {
    // Staleness does not block a retry: a successful one reloads and so brings the page up to
    // date.
    if (!current() || !publicCurrent() || m_saving || m_photoBusy) return;
    m_tasks.start([self = shared_from_this()] { return retrySteps(self); }, "own profile public retry");
}

QCoro::Task<void> SocialOwnProfileState::retrySteps(std::shared_ptr<SocialOwnProfileState> self) {
    // Copies are needed because reload() overwrites all three. Edits on a stale draft are not
    // carried over, since they belong to an older stored state.
    const std::optional<SocialProfile> profile = self->m_profile;
    const std::optional<ProfileThumbnail> photo = self->m_photo;
    const std::optional<ProfileAvailabilityDeadline> deadline = self->m_deadline;
    const bool edited = self->m_dirty && !self->m_stale && self->m_profile.has_value();
    const std::uint64_t generation = self->m_generation;
    const std::weak_ptr<SocialOwnProfileState> weak = self;
    // The draft as an object: any edit during the retry replaces it.
    const auto captured = std::make_shared<std::optional<SocialProfile>>(profile);
    // Unlike the default check, this one ignores staleness but ends the action when the draft's
    // profile no longer equals the captured one, so an edit made meanwhile is not overwritten.
    const auto made = self->action([weak, generation, captured] {
        const auto page = weak.lock();
        return page && page->current() && page->publicCurrent() && page->m_generation == generation &&
               page->m_profile == *captured;
    });
    self->m_saving = true;
    self->notify();
    bool ok = false;
    try {
        co_await self->m_port->withdraw();
        co_await self->m_port->publicReady();
        ok = true;
    } catch (...) {
        ok = false;
    }
    // Read before reload(), which may replace m_profile and make the check fail, and before
    // release(), which retires the action.
    const bool stillCurrent = made->current();
    if (ok && stillCurrent) {
        self->m_publicPrepared = true;
        self->reload();
        // The edits go back on top of the fresh revision, so save() accepts them.
        if (edited) {
            SocialProfile restored = *profile;
            // Sharing was withdrawn above, so everyone falls back to contacts; any other setting
            // is kept as it was.
            if (restored.photoVisibility() == ProfileVisibility::everyone)
                restored = restored.copyWith({.photoVisibility = ProfileVisibility::contacts});
            self->m_profile = std::move(restored);
            self->m_photo = photo;
            self->m_deadline = deadline;
            self->m_photoTouched = true;
            self->m_dirty = true;
        }
        // reload() may have switched the choice on from the stored profile. After a retry the user
        // has to choose it anew.
        self->m_publicChoice = false;
        self->m_choiceScope.reset();
        self->m_status.reset();
    }
    self->release(made);
    if (self->m_mounted) {
        self->m_saving = false;
        // The result was dropped and localChanged() held back during the retry, so a moved
        // revision is caught here.
        if (!stillCurrent && self->m_port->revision() != self->m_revision) self->m_stale = true;
        self->notify();
    }
}

QCoro::Task<void> SocialOwnProfileState::prepareSteps(std::shared_ptr<SocialOwnProfileState> self) {
    bool ok = true;
    try {
        co_await self->m_port->publicReady();
    } catch (...) {
        // A failure leaves m_publicPrepared as it was and sets no status; the rest of the page
        // goes on working.
        ok = false;
    }
    if (!self->m_mounted) co_return;
    if (ok && self->publicCurrent()) {
        self->m_publicPrepared = true;
        // A clean, loaded draft is read again. During the first read nothing more is done, as
        // loadSteps() will reload. Otherwise the draft stays, and sharing is switched on only if
        // the photo setting is untouched, approved and everyone.
        if (!self->m_dirty && !self->m_saving && !self->m_photoBusy) {
            // Also while the first read runs: reload only once a revision is seen.
            if (!self->m_loading) {
                self->reload();
                co_return;
            }
        } else if (!self->m_photoTouched && self->m_port->ownerApproved() && self->m_profile &&
                   self->m_profile->photoVisibility() == ProfileVisibility::everyone) {
            self->m_publicChoice = true;
            self->m_choiceScope = self->m_port->choiceScope();
        }
    }
    self->notify();
}

}  // namespace ulvox
