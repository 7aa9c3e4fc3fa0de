/*
 * Decides when a profile photo may be shown to strangers and takes a public photo down again when
 * the conditions for it change. Saves are admitted synchronously in save() and carried out by
 * saveSteps(), while withdrawals go through withdraw() and withdrawSteps(). A stored withdrawal
 * intent brackets the take-down: it is written before the profile record changes and deleted
 * afterwards, so an interrupted withdrawal is found and resumed by ready(). Two scope tokens are
 * replaced as state changes, which lets running saves and sources already handed out notice that
 * they are stale. A public choice is refused until ready() has succeeded.
 */
#include "ulvoxen_app/social/profile/public_profile_photo_owner.h"

#include <chrono>
#include <utility>

#include <QCoroTask>
#include <QDate>

#include "ulvox_async/latched_gate.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/reactive_cells.h"
#include "ulvoxen_app/social/profile/social_choice_records.h"
#include "ulvoxen_app/social/profile/social_record_store.h"

namespace ulvox {

namespace {

// The calendar date is used as it stands, with no time zone shift: 5 March becomes 5 March 00:00
// on the system clock's UTC scale, whatever the local zone is.
ProtocolTime midnightOf(const QDate& date) {
    const std::chrono::sys_days days{std::chrono::year_month_day(
        std::chrono::year(date.year()), std::chrono::month(static_cast<unsigned>(date.month())),
        std::chrono::day(static_cast<unsigned>(date.day())))};
    return ProtocolTime(days);
}

QDate dateOf(ProtocolTime midnight) {
    // Floor rather than a plain cast, because a cast rounds towards zero: 18:00 on 31 December
    // 1969 would come out as 1 January 1970.
    const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(midnight)};
    return QDate(static_cast<int>(day.year()), static_cast<int>(static_cast<unsigned>(day.month())),
                 static_cast<int>(static_cast<unsigned>(day.day())));
}

// Either sign is enough, so a record that is limited to contacts but still carries an approval
// also counts and gets withdrawn. A null record counts as not public.
bool publicOrApproved(const LocalSocialProfileRecord* record) {
    return record && (record->publicPhotoApproval() || record->profile().photoVisibility() == ProfileVisibility::everyone);
}

SocialProfile withPhotoVisibility(const SocialProfile& profile, ProfileVisibility visibility) {
    SocialProfileFields change;
    change.photoVisibility = visibility;
    return profile.copyWith(change);
}

}  // namespace

// One admitted save: what it was admitted under and the inner action the
// local service sees.
struct PublicProfilePhotoOwner::SavePlan {
    SaveRequest request;
    bool isPublic = false;
    // Set for a non-public save that has to be bracketed by the stored withdrawal intent.
    bool intentNeeded = false;
    // Value of m_choiceScope at admission. A policy change replaces the member, and a public save
    // holding the old value stops being current.
    SocialToken choiceScope;
    // Filled for public saves alone. It is compared with the mode's token while the save runs and
    // becomes the photo id of a new approval.
    std::optional<std::string> committedToken;
    SocialToken epoch;
    // The action handed to the local service in place of the caller's. It adds the owner's own
    // conditions to those of the caller.
    std::shared_ptr<SocialProfileAction> inner;
};

PublicProfilePhotoOwner::PublicProfilePhotoOwner(std::function<bool()> current, std::shared_ptr<AgeGateService> gate,
                                                 SocialErrorReporter report,
                                                 std::shared_ptr<SocialProfileService> local,
                                                 std::shared_ptr<ContactAccessService> access, AppServices& services,
                                                 std::shared_ptr<SociableModeService> mode)
    : AppComponent(services),
      m_current(std::move(current)),
      m_gate(std::move(gate)),
      m_report(std::move(report)),
      m_local(std::move(local)),
      m_access(std::move(access)),
      m_mode(std::move(mode)),
      m_tasks("Public profile photo closed") {
    // The null checks come first because the later terms dereference the same pointers. Both
    // services must belong to the same AppServices, account and database, since an approval ties a
    // record from one to a choice token from the other.
    const bool together = m_current && m_gate && m_access && m_local && m_mode &&
                          &m_local->services() == &services && &m_mode->services() == &services &&
                          m_local->ownerId() == m_mode->ownerId() && m_local->store() && m_mode->store() &&
                          m_local->store()->database() == m_mode->store()->database();
    if (!together) throw ArgumentError(kPublicPhotoForeignGraph);
}

// The observer callbacks capture a raw this, so they must be stopped before the members go away.
// After closeSteps() has run the list is empty and the loop does nothing.
PublicProfilePhotoOwner::~PublicProfilePhotoOwner() {
    for (const auto& stop : m_observers) stop();
}

// The owner id is part of the namespace, so accounts sharing a database keep separate withdrawal
// intents.
std::string PublicProfilePhotoOwner::nameSpace() const { return std::string(kPublicPhotoPrefix) + m_local->ownerId(); }

// One way: nothing here sets m_retired back. Replacing both scopes makes running public saves and
// earlier publications fail their comparison.
void PublicProfilePhotoOwner::retire() {
    if (m_retired) return;
    m_retired = true;
    m_publishedToken.reset();
    m_choiceScope = newSocialToken();
    m_publicationScope = newSocialToken();
}

// A false answer is final, because it retires the owner. Callers therefore cannot use this as a
// harmless query, and a later true from m_current does not bring the owner back.
bool PublicProfilePhotoOwner::account() {
    if (m_retired || isClosed()) return false;
    // m_current is outside code and may call back into this owner. The nested call retires it and
    // returns false, and the outer call then sees m_retired and refuses too, even if m_current
    // answered true.
    if (m_checking) {
        retire();
        return false;
    }
    m_checking = true;
    bool answer = false;
    try {
        answer = m_current();
    } catch (...) {
        // A runtime that cannot say it is current is not.
        answer = false;
    }
    m_checking = false;
    if (!answer || m_retired) {
        retire();
        return false;
    }
    return true;
}

bool PublicProfilePhotoOwner::restricted() const { return m_access->restricted.value(); }

// Gives no age unless access is allowed, so publication() does not pass on a number left over from
// another access state.
std::optional<int> PublicProfilePhotoOwner::storedAge() const {
    if (m_gate->access.value() != AgeAccess::allowed) return std::nullopt;
    return m_gate->age.value();
}

bool PublicProfilePhotoOwner::adultChoicePermitted() {
    try {
        if (!account() || restricted() || !m_gate->decisionSettled()) return false;
        const auto age = m_gate->age.value();
        const auto born = m_gate->birthDate.value();
        // The stored age may lag behind the calendar or disagree with the birth date, so both it
        // and the age computed for today must reach the limit. A missing age or birth date
        // refuses.
        return age && *age >= kAdultAge && born && m_gate->ageToday(*born) >= kAdultAge;
    } catch (...) {
        return false;
    }
}

// Adds the mode's own conditions to the age and account checks. An exception reads as no.
bool PublicProfilePhotoOwner::eligible() {
    try {
        return adultChoicePermitted() && m_mode->enabled() && m_mode->eligible();
    } catch (...) {
        return false;
    }
}

// Judges one record against the current age decision and the mode's committed choice. It does not
// look at m_publishedToken or the withdrawal flags; approved() adds those.
bool PublicProfilePhotoOwner::publicProfilePhotoApproved(const LocalSocialProfileRecord& record) {
    try {
        if (restricted() || !m_gate->decisionSettled()) return false;
        if (m_mode->ownerId() != record.owner() || !m_mode->eligible()) return false;
        const auto& approval = record.publicPhotoApproval();
        if (record.profile().photoVisibility() != ProfileVisibility::everyone || !approval) return false;
        const auto token = m_mode->committedChoiceToken();
        // The approval's photo id holds the choice token it was granted under, so an approval from
        // an earlier choice stops matching once a new token is committed.
        if (!token || approval->photoId() != *token) return false;
        const auto born = m_gate->birthDate.value();
        if (!born) return false;
        const QDate today = m_gate->today();
        // An approval dated after today, as can happen when the clock is set back, is refused. One
        // dated today passes.
        if (approval->day() > midnightOf(today)) return false;
        if (AgeGateService::ageOn(*born, today) < kAdultAge) return false;
        // The age must have been reached on the day of approval as well. For someone who comes of
        // age on 10 June, an approval dated 9 June stays invalid on 11 June, while one dated 10
        // June is accepted.
        if (AgeGateService::ageOn(*born, dateOf(approval->day())) < kAdultAge) return false;
        // The values above come from several separate calls, so the settled state, eligibility and
        // token are read once more. A choice that changed in between gives false.
        if (!m_gate->decisionSettled() || !m_mode->eligible()) return false;
        const auto again = m_mode->committedChoiceToken();
        return again && approval->photoId() == *again;
    } catch (...) {
        return false;
    }
}

// Needs a finished ready(), no recorded error, no stored intent and no withdrawal under way. The
// current record must also be the one last marked as published, so a record replaced by another
// route is not approved until a step here accepts it.
bool PublicProfilePhotoOwner::approved() {
    if (!m_readyDone || m_lastError || !m_intentRead || m_intentStored || m_withdrawing) return false;
    if (!eligible() || !m_local->canPublish()) return false;
    const auto record = m_local->record();
    return record && m_publishedToken && *m_publishedToken == record->token() && publicProfilePhotoApproved(*record);
}

void PublicProfilePhotoOwner::onInit() {
    if (m_initialized) return;
    m_initialized = true;
    m_listeners.push_back(connect(m_local.get(), &AppLifecycle::changed, this, [this] { profileChanged(); }));
    m_listeners.push_back(connect(m_mode.get(), &AppLifecycle::changed, this, [this] { modeChanged(); }));
    // One generic callback serves four observed value types. The new value is ignored: a policy
    // change is handled alike whether it loosens or tightens the rules.
    const auto react = [this](const auto&) { policyChanged(); };
    m_observers.push_back(observe(QBindable<bool>(&m_access->restricted), react));
    m_observers.push_back(observe(QBindable<AgeAccess>(&m_gate->access), react));
    m_observers.push_back(observe(QBindable<std::optional<int>>(&m_gate->age), react));
    m_observers.push_back(observe(QBindable<AgeGateRevisionToken>(&m_gate->revision), react));
}

void PublicProfilePhotoOwner::report(const std::exception_ptr& error) const {
    if (!m_report || !error) return;
    try {
        std::rethrow_exception(error);
    } catch (const FeatureAdmissionCancelled&) {
        // A withdrawal overtaken by a newer one.
    } catch (const std::exception& failure) {
        m_report(std::string("Public photo withdrawal failed: ") + failure.what());
    } catch (...) {
        m_report("Public photo withdrawal failed");
    }
}

// Keeps an unfinished operation in m_owned so that closeSteps() can wait for it. The tracking task
// holds the owner weakly, so tracking by itself does not keep the owner alive.
SharedResult<void> PublicProfilePhotoOwner::own(SharedResult<void> run) {
    if (run.isFinished()) return run;
    const auto id = m_nextOwned++;
    m_owned.emplace(id, run);
    const std::weak_ptr<PublicProfilePhotoOwner> weak = weak_from_this();
    m_tasks.start(
        [weak, id, run]() -> QCoro::Task<void> {
            try {
                co_await run;
            } catch (...) {
                // The operation's caller has its failure.
            }
            if (const auto self = weak.lock()) self->m_owned.erase(id);
        },
        "Public photo operation");
    return run;
}

// Sources handed out earlier become stale on a profile change, but m_choiceScope is left alone.
// Replacing it here would cancel a public save as soon as its own record change was signalled.
void PublicProfilePhotoOwner::profileChanged() {
    m_publicationScope = newSocialToken();
    const auto record = m_local->record();
    if (m_publishedToken && (!record || record->token() != *m_publishedToken || !m_local->canPublish())) {
        m_publishedToken.reset();
    }
    update();
}

void PublicProfilePhotoOwner::modeChanged() {
    // Before ready() has finished, a mode change merely refreshes the scopes. Going through
    // policyChanged() would set m_withdrawing, and readySteps() would then withdraw a photo that
    // may be perfectly valid.
    if (m_readyDone) {
        policyChanged();
        return;
    }
    m_choiceScope = newSocialToken();
    m_publicationScope = newSocialToken();
    update();
}

void PublicProfilePhotoOwner::policyChanged() {
    m_choiceScope = newSocialToken();
    m_publicationScope = newSocialToken();
    m_publishedToken.reset();
    // Set even when the withdrawal cannot start yet; readySteps() sees the flag and withdraws
    // then. If nothing public exists, withdraw() clears it again at once.
    m_withdrawing = true;
    if (m_readyDone && account()) {
        const auto withdrawal = withdraw();
        const std::weak_ptr<PublicProfilePhotoOwner> weak = weak_from_this();
        m_tasks.start(
            [weak, withdrawal]() -> QCoro::Task<void> {
                try {
                    co_await withdrawal;
                } catch (...) {
                    if (const auto self = weak.lock()) self->report(std::current_exception());
                }
            },
            "Public photo policy withdrawal");
    }
    update();
}

// Callers arriving during a run share it. After a failure m_readyRun is empty, so the next call
// starts over.
SharedResult<void> PublicProfilePhotoOwner::ready() {
    if (!account()) return SharedResult<void>::failed(FeatureAdmissionCancelled());
    if (m_readyDone) return SharedResult<void>::completed();
    if (m_readyRun) return *m_readyRun;
    auto run = own(SharedResult<void>::fromTask(readySteps(shared_from_this())));
    // readySteps() clears m_readyRun as it ends. Storing a run that had already finished would
    // leave it there for good, and later calls would get the old result instead of a retry.
    if (!run.isFinished()) m_readyRun = run;
    return run;
}

QCoro::Task<void> PublicProfilePhotoOwner::readySteps(std::shared_ptr<PublicProfilePhotoOwner> self) {
    std::exception_ptr failure;
    try {
        const SharedResult<void> local = self->m_local->ready();
        co_await local;
        const SharedResult<void> mode = self->m_mode->ready();
        co_await mode;
        auto reading = self->m_local->store()->read(self->nameSpace(), kPublicPhotoWithdrawalId);
        const std::optional<std::string> intent = co_await std::move(reading);
        if (!self->account()) throw FeatureAdmissionCancelled();
        // Called for its checks alone, as the result is dropped. An exception from it leaves
        // m_intentRead false and fails the run.
        if (intent) PublicPhotoWithdrawal::read(*intent, self->m_local->ownerId());
        self->m_intentStored = intent.has_value();
        // Must be set before withdraw() is called below. Otherwise withdraw() would take the path
        // that awaits ready(), which is this very run, and neither would finish.
        self->m_intentRead = true;
        const SocialToken scope = self->m_choiceScope;
        const auto record = self->m_local->record();
        const bool valid = record && self->m_local->canPublish() && self->publicProfilePhotoApproved(*record);
        // The checks above call out to other services. If that led to a policy change or
        // retirement, the answer in valid is out of date.
        if (self->m_choiceScope != scope) throw FeatureAdmissionCancelled();
        // An ordinary contacts-only profile also lands here, since it is not valid as a public
        // one. With no intent stored and no withdrawal needed, withdraw() then completes without
        // writing.
        if (self->m_intentStored || self->m_withdrawing || !valid) {
            const SharedResult<void> withdrawal = self->withdraw();
            co_await withdrawal;
        } else {
            self->m_publishedToken = record->token();
        }
        if (!self->account()) throw FeatureAdmissionCancelled();
        self->m_readyDone = true;
        self->m_lastError = nullptr;
    } catch (...) {
        failure = std::current_exception();
        self->m_lastError = failure;
    }
    // Cleared before update(), so a listener that calls ready() does not get the ending run back.
    self->m_readyRun.reset();
    self->update();
    if (failure) std::rethrow_exception(failure);
}

SharedResult<void> PublicProfilePhotoOwner::saveProfile(std::shared_ptr<SocialProfileAction> action,
                                                        std::optional<ProfileAvailabilityDeadline> deadline,
                                                        SocialToken epoch, std::optional<ProfileThumbnail> photo,
                                                        bool publicChoiceCurrent, SocialProfile profile) {
    SaveRequest request{std::move(action), std::move(deadline), std::move(epoch), std::move(photo),
                        publicChoiceCurrent, std::move(profile), false, std::nullopt};
    if (!request.photo && approved()) {
        const auto record = m_local->record();
        // An approved choice without a photo keeps its approval.
        if (record && !record->photo()) request.retained = record->publicPhotoApproval();
    }
    return save(std::move(request));
}

// Reuses the current record's photo and deadline and changes just the visibility. Empty photos are
// allowed here, so the choice can be approved before a photo is set.
SharedResult<void> PublicProfilePhotoOwner::approve(std::shared_ptr<SocialProfileAction> action) {
    const auto record = m_local->record();
    if (!record) return SharedResult<void>::failed(FeatureAdmissionCancelled());
    SaveRequest request{std::move(action),
                        record->deadline(),
                        m_local->epoch(),
                        record->photo(),
                        true,
                        withPhotoVisibility(record->profile(), ProfileVisibility::everyone),
                        true,
                        std::nullopt};
    return save(std::move(request));
}

// Admission runs without suspending, and a refusal comes back as a failed result instead of an
// exception.
SharedResult<void> PublicProfilePhotoOwner::save(SaveRequest request) {
    auto plan = std::make_shared<SavePlan>();
    try {
        const auto& caller = request.caller;
        plan->isPublic = request.publicChoiceCurrent &&
                         request.profile.photoVisibility() == ProfileVisibility::everyone &&
                         (request.photo || request.allowEmptyPhoto);
        // One save at a time, and none during a withdrawal, because both write the same record and
        // intent. account() stands last so that it is not asked, and cannot retire the owner, when
        // an earlier condition already refuses.
        const bool admitted = !m_saveRun && !m_withdrawalRun && m_local->known() && caller &&
                              request.epoch == m_local->epoch() && caller->current() && account();
        if (!admitted) throw FeatureAdmissionCancelled();
        // Conditions for public saves alone. A non-public save still goes through after an error
        // or during a pending withdrawal, and can itself settle that state.
        if (plan->isPublic && (!m_readyDone || !m_intentRead || m_withdrawing || m_intentStored || m_lastError ||
                               !eligible() || !m_local->canPublish())) {
            throw FeatureAdmissionCancelled();
        }
        plan->choiceScope = m_choiceScope;
        if (plan->isPublic) plan->committedToken = m_mode->committedChoiceToken();
        plan->epoch = request.epoch;
        // A request that asks for everyone without qualifying as public is lowered instead of
        // refused: with publicChoiceCurrent false, everyone is saved as contacts.
        if (!plan->isPublic && request.profile.photoVisibility() == ProfileVisibility::everyone) {
            request.profile = withPhotoVisibility(request.profile, ProfileVisibility::contacts);
        }
        const auto record = m_local->record();
        // Needed when an intent is already stored or when the current record is public or
        // approved, because this save then does the work of a withdrawal.
        plan->intentNeeded = !plan->isPublic && m_intentRead && (m_intentStored || publicOrApproved(record.get()));
        const std::weak_ptr<PublicProfilePhotoOwner> weak = weak_from_this();
        const std::weak_ptr<SocialProfileAction> callerHeld = caller;
        // The callback must recognise its own action, which does not exist until the construction
        // below returns, so it gets a holder that is filled afterwards. The holder is weak because
        // a strong one would make the action own itself.
        auto innerHeld = std::make_shared<std::weak_ptr<SocialProfileAction>>();
        const bool isPublic = plan->isPublic;
        const SocialToken scope = plan->choiceScope;
        const auto token = plan->committedToken;
        const SocialToken epoch = plan->epoch;
        plan->inner = std::make_shared<SocialProfileAction>([weak, callerHeld, innerHeld, isPublic, scope, token,
                                                             epoch] {
            const auto self = weak.lock();
            const auto callerNow = callerHeld.lock();
            if (!self || !callerNow || !self->account() || !callerNow->current()) return false;
            const auto inner = innerHeld->lock();
            const SocialToken now = self->m_local->epoch();
            // The save itself may move the epoch. If it goes from A to B and the local service
            // admitted this action at B, the action stays current; if something else moves it to
            // C, it does not.
            if (now != epoch && (!inner || now != self->m_local->admittedEpoch(inner.get()))) return false;
            // Non-public saves skip the age and mode checks, so a person who has lost the
            // permission can still save.
            if (!isPublic) return true;
            return self->eligible() && self->m_choiceScope == scope && self->m_mode->committedChoiceToken() == token;
        });
        *innerHeld = plan->inner;
        // Claimed after the checks, so a request refused above leaves the caller's action
        // unclaimed.
        if (!caller->claim()) throw FeatureAdmissionCancelled();
        std::erase_if(m_admitted, [](const auto& entry) { return entry.second.first.expired(); });
        // Holding the inner action lets profileSaveWasAdmittedTo() ask for its epoch after the
        // save has ended. Entries whose caller is gone are dropped at the next admitted save.
        m_admitted[caller.get()] = {caller, plan->inner};
        plan->request = std::move(request);
    } catch (...) {
        return SharedResult<void>::failed(std::current_exception());
    }
    // Approval is suspended for the length of the save: approved() turns false and sources handed
    // out earlier become stale.
    m_publishedToken.reset();
    m_publicationScope = newSocialToken();
    auto run = own(SharedResult<void>::fromTask(saveSteps(shared_from_this(), plan)));
    if (!run.isFinished()) m_saveRun = run;
    update();
    return run;
}

QCoro::Task<void> PublicProfilePhotoOwner::saveSteps(std::shared_ptr<PublicProfilePhotoOwner> self,
                                                     std::shared_ptr<SavePlan> plan) {
    std::exception_ptr failure;
    try {
        const auto& inner = plan->inner;
        if (!inner->current()) throw FeatureAdmissionCancelled();
        // The intent goes in before the record changes. If the app stops between the two, the next
        // ready() finds it and completes the withdrawal.
        if (plan->intentNeeded && !self->m_intentStored) {
            const std::weak_ptr<PublicProfilePhotoOwner> weak = self;
            auto writing = saveIntent(self, true, [weak] {
                const auto owner = weak.lock();
                return owner && owner->account();
            });
            co_await std::move(writing);
        }
        // Asked again because the account, epoch or choice may have changed while the intent was
        // being written.
        if (!inner->current()) throw FeatureAdmissionCancelled();
        std::optional<PublicProfilePhotoApproval> approval;
        if (plan->isPublic) {
            if (plan->request.retained) {
                approval = plan->request.retained;
            } else {
                const QDate today = self->m_gate->today();
                approval = PublicProfilePhotoApproval(plan->committedToken.value_or(std::string()), today.year(),
                                                      static_cast<unsigned>(today.month()),
                                                      static_cast<unsigned>(today.day()));
            }
        }
        const SharedResult<LocalSocialProfileRecord> saving = self->m_local->save(
            inner, plan->request.deadline, plan->request.photo, plan->request.profile, approval);
        const LocalSocialProfileRecord saved = co_await saving;
        const auto current = self->m_local->record();
        // The saved record must still be the current one; otherwise a newer record would be
        // treated as the outcome of this save.
        if (!inner->current() || !current || current->token() != saved.token()) throw FeatureAdmissionCancelled();
        if (plan->intentNeeded) {
            const std::weak_ptr<PublicProfilePhotoOwner> weak = self;
            const std::string token = saved.token();
            // The guard refuses the deletion once another record has taken the saved one's place,
            // since that one may still need the intent.
            auto deleting = saveIntent(self, false, [weak, token] {
                const auto owner = weak.lock();
                if (!owner || !owner->account() || !owner->m_local->canPublish()) return false;
                const auto record = owner->m_local->record();
                return record && record->token() == token;
            });
            co_await std::move(deleting);
        }
        if (plan->isPublic) {
            self->m_publishedToken = saved.token();
        } else {
            self->m_publishedToken.reset();
        }
        self->m_publicationScope = newSocialToken();
        // Before the intent has been read, a stored one may still be waiting, so the error and the
        // withdrawal flag are left for ready() to settle.
        if (self->m_intentRead) {
            self->m_lastError = nullptr;
            self->m_withdrawing = false;
        }
    } catch (...) {
        failure = std::current_exception();
        // While this is set, approved() is false and further public saves are refused.
        self->m_lastError = failure;
    }
    self->m_saveRun.reset();
    self->update();
    if (failure) std::rethrow_exception(failure);
}

bool PublicProfilePhotoOwner::profileSaveWasAdmittedTo(const std::shared_ptr<SocialProfileAction>& action,
                                                       const SocialToken& epoch) {
    if (!account() || !action || !epoch) return false;
    const auto found = m_admitted.find(action.get());
    // The map is keyed by address, and a new action can reuse the address of a destroyed one.
    // Comparing the locked pointer rules out such a false match.
    if (found == m_admitted.end() || found->second.first.lock() != action) return false;
    return m_local->admittedEpoch(found->second.second.get()) == epoch;
}

SharedResult<void> PublicProfilePhotoOwner::withdraw() {
    // The photo is closed off before anything else is decided, so it stays hidden even if the
    // withdrawal then fails or cannot start.
    m_publishedToken.reset();
    m_publicationScope = newSocialToken();
    m_withdrawing = true;
    if (m_withdrawalRun) return *m_withdrawalRun;
    if (!account()) return SharedResult<void>::failed(FeatureAdmissionCancelled());
    if (!m_intentRead) return own(SharedResult<void>::fromTask(withdrawAfterReady(shared_from_this())));
    const auto draft = m_local->draft();
    const auto record = m_local->record();
    // With no intent stored, the call ends here if there is no draft, or if neither draft nor
    // record is public or approved. Nothing is written.
    if (!m_intentStored && (!draft || (!publicOrApproved(draft.get()) && !publicOrApproved(record.get())))) {
        m_withdrawing = false;
        update();
        return SharedResult<void>::completed();
    }
    auto run = own(SharedResult<void>::fromTask(withdrawSteps(shared_from_this())));
    if (!run.isFinished()) m_withdrawalRun = run;
    return run;
}

// withdraw() has already set m_withdrawing, so ready() normally performs the withdrawal itself.
// The second call then finds nothing left to do, or joins or repeats what remains.
QCoro::Task<void> PublicProfilePhotoOwner::withdrawAfterReady(std::shared_ptr<PublicProfilePhotoOwner> self) {
    const SharedResult<void> reading = self->ready();
    co_await reading;
    const SharedResult<void> withdrawal = self->withdraw();
    co_await withdrawal;
}

QCoro::Task<void> PublicProfilePhotoOwner::withdrawSteps(std::shared_ptr<PublicProfilePhotoOwner> self) {
    std::exception_ptr failure;
    const std::weak_ptr<PublicProfilePhotoOwner> weak = self;
    const auto ownerCurrent = [weak] {
        const auto owner = weak.lock();
        return owner && owner->account();
    };
    try {
        if (!self->m_intentStored) {
            auto writing = saveIntent(self, true, ownerCurrent);
            co_await std::move(writing);
        }
        // Taken before the read suspends and compared after it, so a record read under an older
        // epoch is not written over a newer change.
        const SocialToken epoch = self->m_local->epoch();
        std::optional<LocalSocialProfileRecord> committed;
        try {
            const SharedResult<LocalSocialProfileRecord> reading = self->m_local->readCommittedRecord();
            committed = co_await reading;
        } catch (const StateError& error) {
            // No stored profile holds a public photo: only the intent is
            // left to delete. Any other failure stands.
            if (std::string(error.what()) != kCommittedProfileUnavailable) throw;
        }
        std::optional<std::string> savedToken;
        if (committed) {
            if (!self->account() || self->m_local->epoch() != epoch) throw FeatureAdmissionCancelled();
            const auto draft = self->m_local->draft();
            // Withdrawing must not widen visibility. If the committed record says everyone but the
            // draft says nobody, nobody is saved; contacts is used when neither says nobody.
            const bool hidden = committed->profile().photoVisibility() == ProfileVisibility::nobody ||
                                (draft && draft->profile().photoVisibility() == ProfileVisibility::nobody);
            const auto inner = std::make_shared<SocialProfileAction>(ownerCurrent);
            const SharedResult<LocalSocialProfileRecord> saving = self->m_local->save(
                inner, committed->deadline(), committed->photo(),
                withPhotoVisibility(committed->profile(),
                                    hidden ? ProfileVisibility::nobody : ProfileVisibility::contacts));
            const LocalSocialProfileRecord saved = co_await saving;
            savedToken = saved.token();
        } else if (!self->m_local->loaded() || !self->account()) {
            // Without a committed record the intent may be deleted only when the local profile is
            // loaded and the account is current. Otherwise the run is cancelled and the intent
            // stays for a later attempt.
            throw FeatureAdmissionCancelled();
        }
        auto deleting = saveIntent(self, false, [weak, savedToken] {
            const auto owner = weak.lock();
            if (!owner || !owner->account() || !owner->m_local->canPublish()) return false;
            // No record was saved in this run, so there is no token to compare.
            if (!savedToken) return true;
            const auto record = owner->m_local->record();
            return record && record->token() == *savedToken;
        });
        co_await std::move(deleting);
    } catch (...) {
        failure = std::current_exception();
    }
    self->m_withdrawalRun.reset();
    if (failure) {
        // m_withdrawing stays true after a failure, which keeps approved() false until a later
        // withdrawal or ordinary save succeeds.
        self->m_lastError = failure;
    } else {
        self->m_withdrawing = false;
        self->m_lastError = nullptr;
    }
    self->update();
    if (failure) std::rethrow_exception(failure);
}

// Stores the intent when present is true and removes it by committing no text when it is false.
// m_intentStored follows after the commit, so a failed commit leaves it unchanged.
QCoro::Task<void> PublicProfilePhotoOwner::saveIntent(std::shared_ptr<PublicProfilePhotoOwner> self, bool present,
                                                      std::function<bool()> guard) {
    std::optional<std::string> text;
    if (present) text = PublicPhotoWithdrawal::write(self->m_local->ownerId());
    auto committing =
        commitRecord(*self->m_local->store(), self->nameSpace(), kPublicPhotoWithdrawalId, std::move(text), guard);
    co_await std::move(committing);
    self->m_intentStored = present;
}

std::optional<SocialProfileSource> PublicProfilePhotoOwner::publication(std::function<bool()> validity) {
    if (!account()) return std::nullopt;
    // Read before approved(), which can retire the owner and replace the scope. The source is then
    // stale from the start.
    const SocialToken scope = m_publicationScope;
    const bool wasApproved = approved();
    const std::weak_ptr<PublicProfilePhotoOwner> weak = weak_from_this();
    // A source created under approval lasts only while approval does; one created without it is
    // not tied to approval. Both end when the scope changes or the caller's validity says no, and
    // an empty validity counts as no.
    std::function<bool()> still = [weak, scope, validity, wasApproved] {
        const auto self = weak.lock();
        if (!self || !self->account() || self->m_publicationScope != scope) return false;
        if (!validity || !validity()) return false;
        return !wasApproved || self->approved();
    };
    return m_local->publication(ProfileAudience::stranger, LatchedGate(still, "Public profile publication"), false,
                                restricted(), ProfileSurface::encryptedPublicProfile, wasApproved, storedAge());
}

std::optional<ProfilePhotoSource> PublicProfilePhotoOwner::photoPublication(std::function<bool()> validity) {
    if (!approved()) return std::nullopt;
    const auto record = m_local->record();
    const auto source = publication(std::move(validity));
    // Approval of the profile is not enough: the stranger's projection must include a photo and
    // the record must hold one.
    if (!source || !source->projection().photo || !record || !record->photo()) return std::nullopt;
    const auto check = *source;
    return ProfilePhotoSource{*record->photo(), [check] { return check.allowed(); }};
}

// Repeated closes await the same run, so the shutdown steps happen once.
QCoro::Task<void> PublicProfilePhotoOwner::onClose() {
    if (!m_closing) m_closing = SharedResult<void>::fromTask(closeSteps(shared_from_this()));
    const SharedResult<void> closing = *m_closing;
    co_await closing;
}

QCoro::Task<void> PublicProfilePhotoOwner::closeSteps(std::shared_ptr<PublicProfilePhotoOwner> self) {
    // Retiring comes first, so operations still running fail at their next account() check and the
    // wait below can end.
    self->retire();
    for (const auto& listener : self->m_listeners) QObject::disconnect(listener);
    self->m_listeners.clear();
    const auto observers = std::move(self->m_observers);
    self->m_observers.clear();
    for (const auto& stop : observers) stop();
    // The map is read afresh each round because the tracking tasks from own() erase entries during
    // the wait. The id and result are copied for the same reason, and erasing an id that is
    // already gone does nothing.
    while (!self->m_owned.empty()) {
        const auto id = self->m_owned.begin()->first;
        const SharedResult<void> running = self->m_owned.begin()->second;
        try {
            co_await running;
        } catch (...) {
            // Closing waits for the operation, not for its success.
        }
        self->m_owned.erase(id);
    }
    self->closeLifecycle();
}

}  // namespace ulvox
