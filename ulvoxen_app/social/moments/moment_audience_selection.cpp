/*
 * Offers the contacts eligible for a moment and turns the user's picks into a plan, both resting
 * on one self-contained check per contact. candidates() attaches the check to a choice, toggle()
 * files the choice under its audience, and confirm() hands the same choice objects to the plan, so
 * a choice that has failed once is dead in both places. Change signals from the sociable runtime,
 * its mode and the directory make the selection drop failed picks and the plan retire. The
 * current() methods also evaluate the checks when called, so a caller gets a live answer between
 * signals.
 */
#include "ulvoxen_app/social/moments/moment_audience_selection.h"

#include <algorithm>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/social/moments/contact_moment_ports.h"
#include "ulvoxen_app/social/moments/moment_record.h"
#include "ulvoxen_app/social/profile/sociable_runtime.h"

namespace ulvox {

// --- choice ------------------------------------------------------------------

MomentAudienceChoice::MomentAudienceChoice(std::shared_ptr<const void> generation, MomentAudience audience,
                                           std::string name, std::function<bool()> check)
    : m_generation(std::move(generation)),
      m_audience(std::move(audience)),
      m_name(std::move(name)),
      m_check(std::move(check)) {}

// A contact that becomes eligible again does not revive this object: after one failed check
// m_check is not asked any more, and the user has to pick from a new candidates() call.
bool MomentAudienceChoice::current() {
    if (m_retired) return false;
    if (!momentCheckHolds(m_check)) m_retired = true;
    return !m_retired;
}

// --- plan --------------------------------------------------------------------

MomentAudiencePlan::MomentAudiencePlan(std::function<bool()> owner, std::shared_ptr<SociableRuntime> sociable,
                                       std::shared_ptr<MomentContactDirectory> directory,
                                       std::vector<std::shared_ptr<MomentAudienceChoice>> choices)
    : m_owner(std::move(owner)),
      m_sociable(std::move(sociable)),
      m_directory(std::move(directory)),
      m_choices(std::move(choices)) {
    const auto react = [this] { check(); };
    m_listeners.push_back(connect(m_sociable.get(), &AppLifecycle::changed, this, react));
    if (const auto& mode = m_sociable->mode()) {
        m_listeners.push_back(connect(mode.get(), &AppLifecycle::changed, this, react));
    }
    m_listeners.push_back(connect(m_directory.get(), &MomentContactDirectory::changed, this, react));
}

MomentAudiencePlan::~MomentAudiencePlan() {
    // The slots capture this and use members, which are destroyed before the QObject base would
    // drop the connections itself, so they are cut here first.
    for (const auto& listener : m_listeners) disconnect(listener);
}

bool MomentAudiencePlan::current() {
    if (m_retired || isClosed()) return false;
    // An empty list is refused explicitly, because all_of over no choices is true and would leave
    // a plan without recipients current.
    if (!momentCheckHolds(m_owner) || m_choices.empty()) return false;
    return std::all_of(m_choices.begin(), m_choices.end(), [](const auto& choice) { return choice->current(); });
}

void MomentAudiencePlan::check() {
    if (m_retired || isClosed() || current()) return;
    // Set before update(), so a listener that asks current() sees false and a signal arriving
    // meanwhile ends at the first test above.
    m_retired = true;
    update();
}

QCoro::Task<void> MomentAudiencePlan::onClose() {
    if (isClosed()) co_return;
    for (const auto& listener : m_listeners) disconnect(listener);
    m_listeners.clear();
    m_retired = true;
    closeLifecycle();
}

// --- selection -----------------------------------------------------------------

MomentAudienceSelection::MomentAudienceSelection(std::shared_ptr<SociableRuntime> sociable,
                                                 std::shared_ptr<MomentContactDirectory> directory)
    : m_sociable(std::move(sociable)), m_directory(std::move(directory)), m_generation(std::make_shared<int>(0)) {
    // The pointers are tested first, since services() is reached through m_sociable. The registry
    // has to hold this very runtime object, not just some SociableRuntime.
    const bool installed = m_sociable && m_directory && m_sociable->services().contains<SociableRuntime>() &&
                           m_sociable->services().read<SociableRuntime>() == m_sociable;
    if (!installed) throw ArgumentError(kForeignOwner);
    m_policy = m_sociable->captureMomentAudiencePolicy();
    m_listeners.push_back(connect(m_sociable.get(), &AppLifecycle::changed, this, [this] { refresh(); }));
    if (const auto& mode = m_sociable->mode()) {
        m_listeners.push_back(connect(mode.get(), &AppLifecycle::changed, this, [this] { refresh(); }));
    }
    m_listeners.push_back(connect(m_directory.get(), &MomentContactDirectory::changed, this, [this] { prune(); }));
}

MomentAudienceSelection::~MomentAudienceSelection() {
    for (const auto& listener : m_listeners) disconnect(listener);
}

bool MomentAudienceSelection::owner() const {
    try {
        return m_sociable->services().contains<SociableRuntime>() &&
               m_sociable->services().read<SociableRuntime>() == m_sociable && momentCheckHolds(m_policy);
    } catch (...) {
        return false;
    }
}

bool MomentAudienceSelection::current() {
    if (m_retired || isClosed()) return false;
    if (!owner()) m_retired = true;
    return !m_retired;
}

std::vector<std::shared_ptr<MomentAudienceChoice>> MomentAudienceSelection::candidates() {
    std::vector<std::shared_ptr<MomentAudienceChoice>> out;
    if (!current()) return out;
    const std::string self = m_sociable->login() ? m_sociable->login()->userId.value().toStdString() : std::string();
    for (const auto& contact : m_directory->knownContacts()) {
        if (contact.id == self || !contact.identity) continue;
        const auto fingerprint = momentKeyFingerprint(*contact.identity);
        if (!fingerprint) continue;
        // Revision and fingerprint are frozen by value at the offer and compared with live values
        // later. A contact that changes its keys after being offered fails its old choice, while a
        // new candidates() call can offer it with the new keys.
        const auto revision = m_directory->accessRevision(contact.id);
        auto audience = MomentAudience::contact(contact.id);
        // Weak, so that a choice kept by a screen does not keep the directory or the runtime
        // alive; if either is gone the check answers false.
        const std::weak_ptr<MomentContactDirectory> directory = m_directory;
        const std::weak_ptr<SociableRuntime> sociable = m_sociable;
        auto policy = m_policy;
        auto check = [directory, sociable, policy, id = contact.id, revision, fingerprint = *fingerprint] {
            const auto held = directory.lock();
            const auto runtime = sociable.lock();
            if (!held || !runtime || !runtime->services().contains<SociableRuntime>() ||
                runtime->services().read<SociableRuntime>() != runtime || !momentCheckHolds(policy)) {
                return false;
            }
            return held->accessRevision(id) == revision && held->identityFingerprint(id) == fingerprint &&
                   held->hasConversationConsent(id) && !held->isBlocked(id) && held->showsProfile(id);
        };
        auto choice = std::make_shared<MomentAudienceChoice>(m_generation, std::move(audience),
                                                             sanitizeNickname(contact.name), std::move(check));
        // Consent, blocking and profile visibility are not tested in the loop itself; the check
        // that guards the choice later also filters it now.
        if (choice->current()) out.push_back(std::move(choice));
    }
    return out;
}

bool MomentAudienceSelection::selected(const MomentAudience& audience) const {
    return std::any_of(m_selected.begin(), m_selected.end(),
                       [&](const auto& entry) { return entry.first == audience; });
}

void MomentAudienceSelection::toggle(const std::shared_ptr<MomentAudienceChoice>& choice) {
    // m_generation is compared as a pointer, so a choice from another selection is refused even
    // when it names the same contact.
    if (!choice || choice->generation() != m_generation || !current() || !choice->current()) return;
    const auto found = std::find_if(m_selected.begin(), m_selected.end(),
                                    [&](const auto& entry) { return entry.first == choice->audience(); });
    if (found != m_selected.end()) {
        m_selected.erase(found);
    } else {
        // The choice's own check does not ask whether the contact is still among knownContacts(),
        // so a fresh candidate list is consulted before adding. Removing a pick needs no such
        // lookup.
        const auto offered = candidates();
        const bool known = std::any_of(offered.begin(), offered.end(), [&](const auto& candidate) {
            return candidate->audience() == choice->audience();
        });
        if (!known) return;
        m_selected.emplace_back(choice->audience(), choice);
    }
    ++m_revision;
    update();
}

std::shared_ptr<MomentAudiencePlan> MomentAudienceSelection::confirm() {
    if (!current() || m_selected.empty()) return nullptr;
    std::vector<std::shared_ptr<MomentAudienceChoice>> choices;
    for (const auto& [audience, choice] : m_selected) {
        // One dead pick refuses the whole plan: with three picks and one ineligible the result is
        // null, not a plan for two.
        if (!choice->current()) return nullptr;
        choices.push_back(choice);
    }
    const std::weak_ptr<SociableRuntime> sociable = m_sociable;
    auto policy = m_policy;
    // Repeats owner() without capturing this, since the plan may outlive the selection.
    auto ownerCheck = [sociable, policy] {
        const auto runtime = sociable.lock();
        return runtime && runtime->services().contains<SociableRuntime>() &&
               runtime->services().read<SociableRuntime>() == runtime && momentCheckHolds(policy);
    };
    return std::make_shared<MomentAudiencePlan>(std::move(ownerCheck), m_sociable, m_directory, std::move(choices));
}

void MomentAudienceSelection::refresh() {
    if (isClosed()) return;
    // Advances the revision even if no pick is dropped; a directory change goes straight to
    // prune() and leaves the revision alone.
    ++m_revision;
    prune();
}

void MomentAudienceSelection::prune() {
    if (isClosed()) return;
    if (!current()) {
        m_selected.clear();
    } else {
        std::erase_if(m_selected, [](auto& entry) { return !entry.second->current(); });
    }
    update();
}

QCoro::Task<void> MomentAudienceSelection::onClose() {
    if (isClosed()) co_return;
    m_retired = true;
    for (const auto& listener : m_listeners) disconnect(listener);
    m_listeners.clear();
    m_selected.clear();
    closeLifecycle();
}

}  // namespace ulvox
