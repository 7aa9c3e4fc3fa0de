/*
 * Translates between the own profile page in QML and SocialOwnProfileState. view() flattens the
 * state, the port's present values and the texts into one map, and changed makes the page read
 * that map again. A field opens through edit() or visibility(), whose map describes a sheet, and
 * the sheet's result comes back through applyEdit() or applyVisibility(). Integers from QML are
 * checked against their enum's range before they are cast. Life cycle changes reach the state
 * until dispose() or the destructor disconnects them.
 */
#include "ulvoxen_app/screens/social/social_own_profile_controller.h"

#include <chrono>
#include <utility>

#include <QCoreApplication>
#include <QCoroTask>

#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/screens/social/social_profile_editor_rows.h"
#include "ulvoxen_app/screens/social/social_profile_labels.h"

namespace ulvox {

namespace {

// An unreported state stays nullopt, so that the page state can tell unknown from not resumed.
std::optional<bool> resumedOf(std::optional<AppLifecycleState> state) {
    if (!state) return std::nullopt;
    return *state == AppLifecycleState::resumed;
}

// Sends the enum's integer values, the same numbers that applyEdit casts back.
QVariantList ownInterestList(const std::vector<ProfileInterest>& interests) {
    QVariantList list;
    for (const ProfileInterest interest : interests) list.append(static_cast<int>(interest));
    return list;
}

// Treats age as the last field, so a field added after it would be refused by edit, visibility,
// applyEdit and applyVisibility until this bound moves.
bool validField(int field) { return field >= 0 && field <= static_cast<int>(SocialProfileField::age); }

}  // namespace

SocialOwnProfileController::SocialOwnProfileController(std::shared_ptr<SocialOwnProfilePort> port,
                                                       AppLocalizations texts, std::shared_ptr<TimerFactory> timers,
                                                       QObject* parent)
    : QObject(parent), m_port(std::move(port)), m_texts(std::move(texts)) {
    // The callback turns each change the state reports into the one signal QML listens to. The
    // port and texts are copied and not moved into the state, because view() and edit() read them
    // here too.
    m_state = std::make_shared<SocialOwnProfileState>(m_port, m_texts, std::move(timers), [this] { Q_EMIT changed(); });
    AppLifecycleBinding& binding = AppLifecycleBinding::instance();
    // Hands over the present life cycle state first, since the connection below reports only later
    // changes.
    m_state->takeLifecycle(resumedOf(binding.state()));
    // The handle is kept so that dispose() can end the connection while the controller still
    // exists.
    m_lifecycle = connect(&binding, &AppLifecycleBinding::stateChanged, this, [this](AppLifecycleState state) {
        m_state->setLifecycle(resumedOf(state));
    });
}

// Disconnects first, so no life cycle change reaches the state during the teardown. The state is
// shared and can outlive the controller if someone else holds it, so it is told that its page is
// gone.
SocialOwnProfileController::~SocialOwnProfileController() {
    disconnect(m_lifecycle);
    m_state->setMounted(false);
}

// Built anew on each read, with nothing cached. Nickname, age and restriction come straight from
// the port, so emitting changed is enough to refresh them.
QVariantMap SocialOwnProfileController::view() {
    SocialOwnProfileState& state = *m_state;
    const QString nickname = m_port->nickname();
    QVariantMap view{{QStringLiteral("title"), m_texts.socialProfileTitle()},
                     {QStringLiteral("backText"), QCoreApplication::translate("QPlatformTheme", "Back")},
                     {QStringLiteral("loading"), state.loading()},
                     {QStringLiteral("hasDraft"), state.draftProfile().has_value()},
                     {QStringLiteral("retryText"), m_texts.retryAction()},
                     {QStringLiteral("nickname"), nickname},
                     {QStringLiteral("busy"), state.busy()},
                     {QStringLiteral("saving"), state.saving()}};
    // Falls back to the storage text, so a read failure has something to say. With no status set,
    // this holds the storage text while "status" below is empty.
    view.insert(QStringLiteral("readFailure"), state.status().value_or(m_texts.storageUnavailableBody()));
    const bool publicFailure = state.publicFailureShown();
    // The status line gives way to the public failure's notice.
    view.insert(QStringLiteral("status"), publicFailure ? QString() : state.status().value_or(QString()));
    view.insert(QStringLiteral("noticeShown"), state.noticeShown());
    view.insert(QStringLiteral("noticeIsPublic"), publicFailure);
    view.insert(QStringLiteral("noticeText"),
                publicFailure ? m_texts.socialPublicPhotoFailure() : m_texts.error_updating_profile());
    // A notice about the stored profile can be retried at any time, a public failure only while
    // neither a save nor photo work is running. With a public failure and a save under way this is
    // false || (false && ...), so false.
    view.insert(QStringLiteral("noticeRetryEnabled"), !publicFailure || (!state.saving() && !state.photoBusy()));
    if (const auto& profile = state.draftProfile()) {
        const SocialProfileLabels labels = socialProfileLabels(m_texts);
        // Filled by position, so the order must match the fields of SocialEditorInput. The last
        // value needs the public choice and its permission together: a choice that is no longer
        // allowed is laid out as not public.
        SocialEditorInput input{nickname,
                                *profile,
                                m_port->profileAge(),
                                state.draftPhoto().has_value(),
                                m_port->restricted(),
                                state.publicChoiceCurrent() && state.publicAllowed()};
        view.insert(QStringLiteral("rows"), socialEditorRowsForView(labels, input));
        view.insert(QStringLiteral("avatarSymbol"),
                    QString::fromStdString(profile->avatar().displaySymbol(nickname.toStdString())));
        view.insert(QStringLiteral("avatarColour"), static_cast<int>(profile->avatar().color()));
    } else {
        // The same keys are set without a draft, so the page's bindings do not meet undefined
        // values.
        view.insert(QStringLiteral("rows"), QVariantList());
        view.insert(QStringLiteral("avatarSymbol"), QString());
        view.insert(QStringLiteral("avatarColour"), 0);
    }
    return view;
}

void SocialOwnProfileController::pageShown() { m_state->start(); }

void SocialOwnProfileController::setRouteCurrent(bool current) { m_state->setRouteCurrent(current); }

void SocialOwnProfileController::retryLoad() { m_state->load(true); }

void SocialOwnProfileController::save() { m_state->save(); }

QVariantMap SocialOwnProfileController::edit(int field) {
    // An empty map tells the page to open nothing. canEdit() has to imply a draft, because the
    // next line dereferences it unchecked.
    if (!validField(field) || !m_state->canEdit()) return {};
    const SocialProfile& profile = *m_state->draftProfile();
    switch (static_cast<SocialProfileField>(field)) {
        case SocialProfileField::avatar:
            // Sends the symbol stored in the draft, empty when there is none, and not the display
            // symbol that view() works out. applyEdit turns an empty symbol back into nullopt.
            return {{QStringLiteral("sheet"), QStringLiteral("avatar")},
                    {QStringLiteral("symbol"), QString::fromStdString(profile.avatar().symbol().value_or(""))},
                    {QStringLiteral("colour"), static_cast<int>(profile.avatar().color())},
                    {QStringLiteral("nickname"), m_port->nickname()}};
        case SocialProfileField::photo:
            return {{QStringLiteral("sheet"), QStringLiteral("photo")},
                    {QStringLiteral("hint"), m_state->photoMenuHint()},
                    {QStringLiteral("chooseText"), m_texts.socialProfileChoosePhoto()},
                    {QStringLiteral("removeText"), m_texts.socialProfileRemovePhoto()},
                    {QStringLiteral("removable"), m_state->draftPhoto().has_value()}};
        case SocialProfileField::about:
            return {{QStringLiteral("sheet"), QStringLiteral("about")},
                    {QStringLiteral("about"), QString::fromStdString(profile.about())}};
        case SocialProfileField::availability:
            return {{QStringLiteral("sheet"), QStringLiteral("status")},
                    {QStringLiteral("availability"), static_cast<int>(profile.availability())}};
        case SocialProfileField::interests:
            return {{QStringLiteral("sheet"), QStringLiteral("interests")},
                    {QStringLiteral("interests"), ownInterestList(profile.interests())}};
        // Age has no value to edit here, so its row leads to the visibility sheet, and applyEdit
        // ignores the field.
        case SocialProfileField::age: return visibility(field);
    }
    return {};
}

QVariantMap SocialOwnProfileController::visibility(int field) {
    if (!validField(field)) return {};
    const auto request = m_state->visibilityRequest(static_cast<SocialProfileField>(field));
    if (!request) return {};
    // A missing age is sent as -1, so the page gets an integer under that key in either case. The
    // field is sent along so that the page can pass it back to applyVisibility.
    return {{QStringLiteral("sheet"), QStringLiteral("visibility")},
            {QStringLiteral("field"), field},
            {QStringLiteral("current"), static_cast<int>(request->current)},
            {QStringLiteral("age"), request->age ? static_cast<int>(*request->age) : -1},
            {QStringLiteral("restricted"), request->restricted},
            {QStringLiteral("publicAllowed"), request->publicAllowed},
            {QStringLiteral("photoHint"), request->photoHint},
            {QStringLiteral("publicOffered"), request->publicOffered}};
}

void SocialOwnProfileController::applyEdit(int field, const QVariant& value) {
    // An invalid or null value changes nothing, so a sheet that ends without a result can be
    // passed on as it is.
    if (!validField(field) || !value.isValid() || value.isNull()) return;
    switch (static_cast<SocialProfileField>(field)) {
        case SocialProfileField::avatar: {
            const QVariantMap chosen = value.toMap();
            const int colour = chosen.value(QStringLiteral("colour")).toInt();
            if (colour < 0 || colour > static_cast<int>(ProfileAvatarColor::grey)) return;
            const std::string symbol = chosen.value(QStringLiteral("symbol")).toString().toStdString();
            // The string_view refers to the local string above, which therefore has to be a named
            // variable that lives through this call.
            m_state->applyAvatar(ComposedProfileAvatar(
                static_cast<ProfileAvatarColor>(colour),
                symbol.empty() ? std::nullopt : std::optional<std::string_view>(symbol)));
            return;
        }
        // The result is a word and not an image: "photo" starts the choice in the state, "remove"
        // drops the photo, and other words do nothing.
        case SocialProfileField::photo: {
            const QString choice = value.toString();
            if (choice == u"remove") m_state->removePhoto();
            if (choice == u"photo") m_state->choosePhoto();
            return;
        }
        case SocialProfileField::about: m_state->applyAbout(value.toString().toStdString()); return;
        case SocialProfileField::availability: {
            const QVariantMap chosen = value.toMap();
            // The default of -1 makes a map without this key fail the range check. A plain toInt
            // would give 0, which passes it.
            const int availability = chosen.value(QStringLiteral("availability"), -1).toInt();
            if (availability < 0 || availability > static_cast<int>(ProfileAvailability::doNotDisturb)) return;
            std::optional<ProfileAvailabilityDeadline> deadline;
            if (chosen.value(QStringLiteral("hasDeadline")).toBool()) {
                // Start and duration are both counted in microseconds: a duration of 1,800,000,000
                // is thirty minutes. Without hasDeadline both are ignored and the availability is
                // applied with no deadline.
                const ProtocolTime startsAt{
                    std::chrono::microseconds(chosen.value(QStringLiteral("startsAt")).toLongLong())};
                deadline = ProfileAvailabilityDeadline::start(
                    startsAt, std::chrono::microseconds(chosen.value(QStringLiteral("duration")).toLongLong()));
            }
            m_state->applyAvailability(static_cast<ProfileAvailability>(availability), deadline);
            return;
        }
        case SocialProfileField::interests: {
            std::vector<ProfileInterest> interests;
            for (const QVariant& entry : value.toList()) {
                const int interest = entry.toInt();
                // An entry out of range is skipped and the rest are kept: the list -1, 0 applies
                // only 0. An empty list still reaches applyInterests.
                if (interest < 0 || interest > static_cast<int>(ProfileInterest::volunteering)) continue;
                interests.push_back(static_cast<ProfileInterest>(interest));
            }
            m_state->applyInterests(std::move(interests));
            return;
        }
        case SocialProfileField::age: return;
    }
}

void SocialOwnProfileController::applyVisibility(int field, int value) {
    // Checks only that the numbers fit their enums. Whether the field may take this visibility is
    // left to the state.
    if (!validField(field) || value < 0 || value > static_cast<int>(ProfileVisibility::everyone)) return;
    m_state->applyVisibility(static_cast<SocialProfileField>(field), static_cast<ProfileVisibility>(value));
}

// Follows the same precedence as view(): the public failure comes first, and the stored profile is
// reloaded only if it is stale. With neither, the call does nothing.
void SocialOwnProfileController::noticeRetry() {
    if (m_state->publicFailureShown()) {
        m_state->retryPublic();
    } else if (m_state->stale()) {
        m_state->reload();
    }
}

// Only emits the request. The opener's handler then reads the draft from the state and starts the
// preview.
void SocialOwnProfileController::preview() {
    if (m_state->current() && m_state->draftProfile()) Q_EMIT previewRequested();
}

// The destructor disconnects the same handle again, which does no harm in Qt. Unlike the
// destructor, this can wait for the state to finish.
QCoro::Task<void> SocialOwnProfileController::dispose() {
    disconnect(m_lifecycle);
    co_await m_state->dispose();
}

}  // namespace ulvox
