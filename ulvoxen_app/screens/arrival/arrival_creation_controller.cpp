/*
 * Collects ticked recipients, a duration and a note, has them reviewed, and hands one check-in to
 * the source's create. The setters store input and emit changed, and the getters work out rows and
 * error texts from that state on each read. start runs preview as a task of the controller;
 * preview validates, copies the input, awaits the review and then awaits create with the same
 * copies. The reviewing flag keeps a second preview out, and the sending flag also freezes the
 * inputs.
 */
#include "ulvoxen_app/screens/arrival/arrival_creation_controller.h"

#include <algorithm>
#include <utility>

#include "ulvox_async/async_errors.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/safety/arrival_texts/arrival_texts.h"

namespace ulvox {

namespace {

// Both bounds are inclusive: a typed 1440 passes, 0 and 1441 do not.
constexpr std::int64_t kMinMinutes = 1;
constexpr std::int64_t kMaxMinutes = 1440;

QString isolatedName(const std::string& name) { return QString::fromStdString(isolatedNickname(name)); }

// The division drops a remainder, which suits the present chips: 480 gives 8 hours, but a chip of
// 90 would read as 1 hour.
QString chipLabel(const AppLocalizations& texts, std::int64_t minutes) {
    if (minutes < 60) return texts.arrivalMinutes(minutes);
    return texts.arrivalHours(minutes / 60);
}

}  // namespace

bool arrivalDurationValid(const QString& text) {
    const auto minutes = parseArrivalMinutes(text);
    return minutes && *minutes >= kMinMinutes && *minutes <= kMaxMinutes;
}

// Builds the message without the note, measures it, and adds the note's size by arithmetic, so the
// check can run on each read of noteError.
bool arrivalNoteFits(const AppLocalizations& texts, std::optional<std::int64_t> minutes, const QString& note) {
    // Text that does not parse counts as 60, so the note can be judged while the duration is still
    // being typed. A typed 5000 is measured as 1440.
    const std::int64_t counted = std::clamp<std::int64_t>(minutes.value_or(60), kMinMinutes, kMaxMinutes);
    // The duration goes in as seconds: 60 minutes become 3600.
    const ArrivalCheckIn placeholder(std::string(24, 'A'), 0, ArrivalState::active, counted * 60, {});
    const std::size_t message = arrivalMessage(texts, placeholder).size();
    // Trimmed as in preview, so the size checked is the size sent. Bytes count, not characters:
    // one "é" takes two.
    const std::size_t length = static_cast<std::size_t>(note.trimmed().toUtf8().size());
    if (length > ArrivalCreationController::kMaxMessageBytes) return false;
    // A note that is not empty costs two bytes more than its text. With a message of 500 bytes, a
    // note of 1546 just fits (500 + 1546 + 2 = 2048) and one of 1547 does not.
    return message + (length > 0 ? length + 2 : 0) <= ArrivalCreationController::kMaxMessageBytes;
}

ArrivalCreationController::ArrivalCreationController(std::shared_ptr<ArrivalCreationSource> source,
                                                     ArrivalReviewPort review, AppLocalizations texts,
                                                     QObject* parent)
    : QObject(parent),
      m_source(std::move(source)),
      m_review(std::move(review)),
      m_texts(std::move(texts)),
      m_tasks("Arrival creation dialog closed") {
    const AppLocalizations& t = m_texts;
    m_textMap = {
        {QStringLiteral("title"), t.arrivalCreate()},
        {QStringLiteral("intro"), t.arrivalIntro()},
        {QStringLiteral("recipients"), t.arrivalRecipients()},
        {QStringLiteral("chooseRecipient"), t.arrivalChooseRecipient()},
        {QStringLiteral("duration"), t.arrivalDuration()},
        {QStringLiteral("customMinutes"), t.arrivalCustomMinutes()},
        {QStringLiteral("noteHint"), t.arrivalNoteHint()},
        {QStringLiteral("cancel"), t.cancel()},
        {QStringLiteral("start"), t.arrivalStart()},
    };
    // Subscribing comes before the first read, so a change between the two is not missed. The
    // callback holds a bare this and must not outlive the controller.
    m_watch = m_source->watch([this] { reread(); });
    reread();
}

// The watch goes first, while the members that reread writes still exist. Left to member
// destruction, it would outlast m_tasks.
ArrivalCreationController::~ArrivalCreationController() { m_watch.reset(); }

// m_selected is left alone, so a ticked target stays ticked even if the new list lacks it; preview
// asks targetIssue about it again.
void ArrivalCreationController::reread() {
    m_available = m_source->availableTargets();
    m_restricted = m_source->restricted();
    Q_EMIT changed();
}

QVariantList ArrivalCreationController::targets() const {
    QVariantList rows;
    for (const PrivateTarget& target : m_available) {
        const std::string key = target.key();
        // Compared by key, so a tick survives a reread that brings new target objects.
        const bool ticked = std::any_of(m_selected.begin(), m_selected.end(),
                                        [&](const auto& entry) { return entry.first == key; });
        rows.push_back(QVariantMap{
            {QStringLiteral("key"), QString::fromStdString(key)},
            {QStringLiteral("name"), isolatedName(target.name())},
            {QStringLiteral("icon"), target.isGroup() ? QStringLiteral("groups") : QStringLiteral("person")},
            {QStringLiteral("checked"), ticked},
        });
    }
    return rows;
}

QString ArrivalCreationController::noTargets() const {
    if (!m_available.empty()) return {};
    return m_restricted ? m_texts.inPersonContactsOnlyHint() : m_texts.arrivalNoRecipients();
}

// An empty m_chosenMinutes equals no chip value, so exactly one entry is selected: a chip, or the
// last one, whose -1 choose takes as "Other".
QVariantList ArrivalCreationController::chips() const {
    QVariantList chips;
    for (const std::int64_t value : kChips) {
        chips.push_back(QVariantMap{{QStringLiteral("minutes"), static_cast<int>(value)},
                                    {QStringLiteral("label"), chipLabel(m_texts, value)},
                                    {QStringLiteral("selected"), m_chosenMinutes == value}});
    }
    chips.push_back(QVariantMap{{QStringLiteral("minutes"), -1},
                                {QStringLiteral("label"), m_texts.arrivalCustomDuration()},
                                {QStringLiteral("selected"), !m_chosenMinutes.has_value()}});
    return chips;
}

// Typed text is judged under "Other" alone; an invalid leftover does not block start while a chip
// is chosen.
QString ArrivalCreationController::durationError() const {
    if (!custom() || arrivalDurationValid(m_durationText)) return {};
    return m_texts.arrivalDurationLimit();
}

QString ArrivalCreationController::noteError() const {
    return arrivalNoteFits(m_texts, minutes(), m_noteText) ? QString() : m_texts.arrivalNoteLimit();
}

// A typed number comes back without a range check, so callers that need 1 to 1440 test
// durationError first, as preview does.
std::optional<std::int64_t> ArrivalCreationController::minutes() const {
    if (m_chosenMinutes) return m_chosenMinutes;
    return parseArrivalMinutes(m_durationText);
}

std::vector<PrivateTarget> ArrivalCreationController::selected() const {
    std::vector<PrivateTarget> targets;
    for (const auto& entry : m_selected) targets.push_back(entry.second);
    return targets;
}

// The ticked list is searched first, so a target that is no longer offered can still be unticked.
// Ticking again appends: with A and B ticked, unticking and reticking A gives B, A.
void ArrivalCreationController::toggle(const QString& key) {
    if (m_sending) return;
    const std::string wanted = key.toStdString();
    const auto ticked =
        std::find_if(m_selected.begin(), m_selected.end(), [&](const auto& entry) { return entry.first == wanted; });
    if (ticked != m_selected.end()) {
        m_selected.erase(ticked);
    } else {
        const auto target = std::find_if(m_available.begin(), m_available.end(),
                                         [&](const PrivateTarget& candidate) { return candidate.key() == wanted; });
        if (target == m_available.end()) return;
        m_selected.emplace_back(wanted, *target);
    }
    Q_EMIT changed();
}

// Any negative number means "Other"; a positive one that is no chip, such as 45, is ignored
// without a signal.
void ArrivalCreationController::choose(int minutes) {
    if (m_sending) return;
    if (minutes < 0) {
        m_chosenMinutes.reset();
    } else if (std::find(std::begin(kChips), std::end(kChips), minutes) != std::end(kChips)) {
        m_chosenMinutes = minutes;
    } else {
        return;
    }
    Q_EMIT changed();
}

// Unchanged text emits nothing, which stops the echo when a view writes back the text it was just
// given.
void ArrivalCreationController::setDurationText(const QString& text) {
    if (m_sending || text == m_durationText) return;
    m_durationText = text;
    Q_EMIT changed();
}

void ArrivalCreationController::setNoteText(const QString& text) {
    if (m_sending || text == m_noteText) return;
    m_noteText = text;
    Q_EMIT changed();
}

void ArrivalCreationController::start() {
    m_tasks.start([this] { return preview(); }, "arrival creation");
}

// Checks everything itself, because startEnabled does not look at the duration and note errors.
QCoro::Task<void> ArrivalCreationController::preview() {
    if (!durationError().isEmpty() || !noteError().isEmpty()) co_return;
    if (m_selected.empty() || m_sending || m_reviewing) co_return;
    // Recipients and inputs can still change while the review is open, so the copies taken here
    // and below make sure that what was reviewed is what gets created.
    const std::vector<PrivateTarget> targets = selected();
    // One target with an issue stops the whole check-in before the review opens.
    for (const PrivateTarget& target : targets) {
        if (m_source->targetIssue(target)) {
            m_error = m_texts.arrivalDeliveryIssue();
            Q_EMIT changed();
            co_return;
        }
    }
    const std::optional<std::int64_t> chosen = minutes();
    if (!chosen) co_return;
    const QString note = m_noteText.trimmed();

    ArrivalReview review;
    review.duration = m_texts.arrivalMinutes(*chosen);
    review.note = note;
    for (const PrivateTarget& target : targets) {
        QString members;
        if (target.isGroup()) {
            QStringList names;
            for (const std::string& name : m_source->joinedMemberNames(target.id())) names << isolatedName(name);
            members = names.join(QStringLiteral(", "));
            // A group always raises the warning, a contact when its identity is not verified; one
            // such target is enough for the whole review.
            review.consentWarning = true;
        } else if (!m_source->hasVerifiedIdentity(target.id())) {
            review.consentWarning = true;
        }
        review.targets.push_back(QVariantMap{{QStringLiteral("name"), isolatedName(target.name())},
                                             {QStringLiteral("members"), members}});
    }

    // Set with no suspension since the guard above, so two quick starts cannot both open a review.
    m_reviewing = true;
    Q_EMIT changed();
    bool entrusted = false;
    try {
        auto reviewing = m_review(std::move(review));
        entrusted = co_await reviewing;
    } catch (const OperationCancelled&) {
        throw;
    } catch (const std::exception&) {
        // A review that fails counts as a refusal: nothing is created.
        entrusted = false;
    }
    m_reviewing = false;
    if (!entrusted) {
        Q_EMIT changed();
        co_return;
    }
    // No signal or suspension lies between clearing m_reviewing and this line, so the view sees no
    // moment in which start is enabled again.
    m_sending = true;
    m_error.clear();
    Q_EMIT changed();
    try {
        auto creating = m_source->create(std::chrono::minutes(*chosen), note.toStdString(), targets,
                                         [texts = m_texts](const ArrivalCheckIn& checkIn) {
                                             return arrivalMessage(texts, checkIn);
                                         });
        co_await creating;
    } catch (const OperationCancelled&) {
        throw;
    } catch (const std::exception&) {
        // Unlocks the inputs with their contents kept, so the user can start again.
        m_sending = false;
        m_error = m_texts.error_generic();
        Q_EMIT changed();
        co_return;
    }
    // Sending stays set: the dialog closes.
    Q_EMIT closeRequested();
}

}  // namespace ulvox
