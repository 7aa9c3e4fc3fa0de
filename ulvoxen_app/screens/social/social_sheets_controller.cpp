#include "ulvoxen_app/screens/social/social_sheets_controller.h"

#include <algorithm>
#include <string>

#include <QColor>

#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/number_format.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/social/social_input_rules.h"
#include "ulvoxen_app/screens/social/social_profile_display.h"

namespace ulvox {

namespace {

template <typename Enum, std::size_t N>
std::optional<Enum> at(const std::array<Enum, N>& values, int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= N) return std::nullopt;
    return values[static_cast<std::size_t>(index)];
}

std::optional<SocialProfileField> fieldAt(int index) {
    constexpr std::size_t count = std::size(kSocialProfileFields);
    if (index < 0 || static_cast<std::size_t>(index) >= count) return std::nullopt;
    return kSocialProfileFields[index];
}

const char* visibilityName(ProfileVisibility value) {
    switch (value) {
        case ProfileVisibility::nobody: return "nobody";
        case ProfileVisibility::contacts: return "contacts";
        case ProfileVisibility::everyone: return "everyone";
    }
    return "nobody";
}

std::vector<ProfileInterest> interestsOf(const QVariantList& list) {
    std::vector<ProfileInterest> interests;
    for (const QVariant& item : list)
        if (const auto interest = at(kProfileInterests, item.toInt())) interests.push_back(*interest);
    return interests;
}

QVariantList listOf(const std::vector<ProfileInterest>& interests) {
    QVariantList list;
    for (const ProfileInterest interest : interests) list.append(static_cast<int>(interest));
    return list;
}

QVariantMap editResult(const SocialEditValue& result, bool adjusted) {
    return {{QStringLiteral("text"), result.text},
            {QStringLiteral("cursor"), result.selectionExtent},
            {QStringLiteral("adjusted"), adjusted}};
}

SocialEditValue editValue(const QString& text, int cursor, bool composing) {
    SocialEditValue value;
    value.text = text;
    value.selectionBase = cursor;
    value.selectionExtent = cursor;
    if (composing) {
        value.composingStart = 0;
        value.composingEnd = static_cast<int>(text.size());
    }
    return value;
}

QString argb(std::uint32_t colour) { return QColor::fromRgba(colour).name(QColor::HexArgb); }

std::optional<AppLocalizations> textsFor(const QObject* object) {
    if (auto texts = AppLocalizations::of(object)) return texts;
    if (AppServices* services = AppGraph::of(object)) return graphTexts(*services);
    return AppLocalizations::forLocaleName(u"en");
}

}  // namespace

SocialSheetsController::SocialSheetsController(QObject* parent) : QObject(parent) {}
SocialSheetsController::~SocialSheetsController() = default;

void SocialSheetsController::componentComplete() {
    if (!m_texts) setTexts(*textsFor(this));
}

void SocialSheetsController::setTexts(const AppLocalizations& texts) {
    m_texts = texts;
    m_labels = socialProfileLabels(*m_texts);
    ++m_revision;
    Q_EMIT changed();
}

QString SocialSheetsController::applyText() const { return m_texts ? m_texts->apply_button() : QString(); }
QString SocialSheetsController::adjustedText() const {
    return m_texts ? m_texts->socialProfileTextAdjusted() : QString();
}
QString SocialSheetsController::symbolLabel() const {
    return m_texts ? m_texts->socialProfileInitialOrEmoji() : QString();
}
QString SocialSheetsController::aboutTitle() const { return fieldLabel(static_cast<int>(SocialProfileField::about)); }
QString SocialSheetsController::avatarTitle() const { return fieldLabel(static_cast<int>(SocialProfileField::avatar)); }
QString SocialSheetsController::interestsTitle() const {
    return fieldLabel(static_cast<int>(SocialProfileField::interests));
}
QString SocialSheetsController::availabilityTitle() const {
    return fieldLabel(static_cast<int>(SocialProfileField::availability));
}

QVariantMap SocialSheetsController::visibilitySheet(int field, int current, int age, bool restricted,
                                                    bool publicPhotoAllowed, const QString& photoHint,
                                                    bool publicPhotoOffered) const {
    const auto sheetField = fieldAt(field);
    const auto visibility = at(kProfileVisibilities, current);
    if (!m_labels || !sheetField || !visibility) return {};
    SocialVisibilityInput input;
    input.field = *sheetField;
    input.current = *visibility;
    if (age >= 0) input.age = age;
    input.restricted = restricted;
    input.publicPhotoAllowed = publicPhotoAllowed;
    input.hasPhotoHint = !photoHint.isEmpty();
    input.publicPhotoOffered = publicPhotoOffered;
    const SocialVisibilityChoices choices = socialVisibilityChoices(input);
    QVariantList options;
    for (const SocialVisibilityOption& option : choices.options)
        options.append(QVariantMap{{QStringLiteral("value"), static_cast<int>(option.value)},
                                   {QStringLiteral("label"), m_labels->visibility(option.value)},
                                   {QStringLiteral("marked"), option.marked},
                                   {QStringLiteral("enabled"), option.enabled},
                                   {QStringLiteral("name"), QString::fromLatin1(visibilityName(option.value))}});
    QString photoNotice;
    if (choices.photoNotice == SocialPhotoNotice::publicNotice) photoNotice = m_texts->socialPublicPhotoNotice();
    if (choices.photoNotice == SocialPhotoNotice::privateHint) photoNotice = m_texts->socialProfilePhotoHint();
    return {{QStringLiteral("title"), m_labels->field(*sheetField)},
            {QStringLiteral("ageNotice"), choices.ageNotice ? m_texts->socialProfileAgePublicAt18() : QString()},
            {QStringLiteral("photoNotice"), photoNotice},
            {QStringLiteral("photoHint"), choices.photoHint ? photoHint : QString()},
            {QStringLiteral("hintWeight"), choices.hintWeight},
            {QStringLiteral("marked"), static_cast<int>(choices.marked)},
            {QStringLiteral("options"), options}};
}

QVariantList SocialSheetsController::interestRows(const QVariantList& chosen) const {
    const SocialInterestsDraft draft(interestsOf(chosen));
    QVariantList rows;
    if (!m_labels) return rows;
    for (const ProfileInterest interest : kProfileInterests)
        rows.append(
            QVariantMap{{QStringLiteral("value"), static_cast<int>(interest)},
                        {QStringLiteral("label"), m_labels->interest(interest)},
                        {QStringLiteral("ticked"), draft.contains(interest)},
                        {QStringLiteral("name"), QStringLiteral("interest-%1").arg(static_cast<int>(interest))}});
    return rows;
}

QVariantList SocialSheetsController::toggleInterest(const QVariantList& chosen, int interest) const {
    SocialInterestsDraft draft(interestsOf(chosen));
    if (const auto value = at(kProfileInterests, interest)) draft.toggle(*value);
    return listOf(draft.values());
}

QVariantMap SocialSheetsController::aboutEdit(const QString& text, int cursor, bool composing) const {
    bool adjusted = false;
    const SocialAboutInputFormatter formatter([&adjusted] { adjusted = true; });
    return editResult(formatter.formatEditUpdate({}, editValue(text, cursor, composing)), adjusted);
}

QVariantMap SocialSheetsController::avatarEdit(const QString& text, int cursor, bool composing) const {
    bool adjusted = false;
    const SocialAvatarInputFormatter formatter([&adjusted] { adjusted = true; });
    return editResult(formatter.formatEditUpdate({}, editValue(text, cursor, composing)), adjusted);
}

QString SocialSheetsController::aboutCounter(const QString& text) const {
    const std::string locale = m_texts ? m_texts->localeName().toStdString() : std::string("en");
    return formatDecimal(locale, static_cast<std::int64_t>(socialCharacterCount(text))) + u'/' +
           formatDecimal(locale, static_cast<std::int64_t>(140));
}

QString SocialSheetsController::aboutResult(const QString& text) const {
    return QString::fromStdString(sanitizeProfileAbout(text.toStdString()));
}

QString SocialSheetsController::avatarSymbol(const QString& text, const QString& nickname) const {
    const std::string symbol = text.toStdString();
    const ComposedProfileAvatar avatar(ProfileAvatarColor::blue, std::string_view(symbol));
    return QString::fromStdString(avatar.displaySymbol(nickname.toStdString()));
}

QString SocialSheetsController::cleanedSymbol(const QString& text) const { return socialAvatarRule(text); }

QVariantList SocialSheetsController::colours() const {
    QVariantList list;
    if (!m_labels) return list;
    for (const ProfileAvatarColor colour : kProfileAvatarColors)
        list.append(QVariantMap{{QStringLiteral("value"), static_cast<int>(colour)},
                                {QStringLiteral("label"), m_labels->colour(colour)},
                                {QStringLiteral("background"), argb(background(colour))},
                                {QStringLiteral("foreground"), argb(foreground(colour))},
                                {QStringLiteral("name"), QStringLiteral("colour-%1").arg(static_cast<int>(colour))}});
    return list;
}

QString SocialSheetsController::fieldLabel(int field) const {
    const auto value = fieldAt(field);
    return m_labels && value ? m_labels->field(*value) : QString();
}
QString SocialSheetsController::visibilityLabel(int visibility) const {
    const auto value = at(kProfileVisibilities, visibility);
    return m_labels && value ? m_labels->visibility(*value) : QString();
}
QString SocialSheetsController::availabilityLabel(int availability) const {
    const auto value = at(kProfileAvailabilities, availability);
    return m_labels && value ? m_labels->availability(*value) : QString();
}
QString SocialSheetsController::interestLabel(int interest) const {
    const auto value = at(kProfileInterests, interest);
    return m_labels && value ? m_labels->interest(*value) : QString();
}

QVariantMap SocialSheetsController::displaySections(const QString& about, int age, int availability,
                                                    const QVariantList& interests, bool photoOffered) const {
    if (!m_labels) return {};
    SocialDisplayInput input;
    input.about = about;
    if (age >= 0) input.age = age;
    input.availability = at(kProfileAvailabilities, availability).value_or(ProfileAvailability::none);
    input.interests = interestsOf(interests);
    input.photoOffered = photoOffered;
    const SocialDisplaySections sections = socialDisplaySections(*m_labels, input);
    return {{QStringLiteral("age"), sections.age},
            {QStringLiteral("about"), sections.about},
            {QStringLiteral("availability"), sections.availability},
            {QStringLiteral("interests"), sections.interests},
            {QStringLiteral("empty"), sections.empty},
            {QStringLiteral("emptyText"), m_texts->socialProfileEmptyProfile()},
            {QStringLiteral("aboutTitle"), m_texts->socialProfileAbout()},
            {QStringLiteral("availabilityTitle"), m_texts->socialProfileAvailability()},
            {QStringLiteral("interestsTitle"), m_texts->socialProfileInterests()},
            {QStringLiteral("showPhotoText"), m_texts->socialProfileShowPhoto()}};
}

QVariantMap SocialSheetsController::waveState(bool pending, bool reachable, bool canWave) const {
    if (!m_texts) return {};
    const SocialWaveState state = socialWaveState(*m_texts, pending, reachable, canWave);
    return {{QStringLiteral("text"), state.text},
            {QStringLiteral("enabled"), state.enabled},
            {QStringLiteral("status"), state.status}};
}

SocialStatusSheetController::SocialStatusSheetController(QObject* parent) : QObject(parent) {
    const auto system = [] {
        return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    };
    m_sheet =
        std::make_unique<SocialStatusSheet>(ProfileAvailability::none, system, system, QTimeZone::systemTimeZone());
}
SocialStatusSheetController::~SocialStatusSheetController() = default;

void SocialStatusSheetController::componentComplete() {
    if (!m_texts) setTexts(*textsFor(this));
}

void SocialStatusSheetController::setTexts(const AppLocalizations& texts) {
    m_texts = texts;
    Q_EMIT changed();
}

void SocialStatusSheetController::setClocks(ProtocolClockFunction clock, ProtocolClockFunction wallClock,
                                            QTimeZone zone) {
    const ProfileAvailability availability = m_sheet->availability();
    const SocialStatusDuration duration = m_sheet->duration();
    m_sheet =
        std::make_unique<SocialStatusSheet>(availability, std::move(clock), std::move(wallClock), std::move(zone));
    m_sheet->select(duration);
    Q_EMIT changed();
}

int SocialStatusSheetController::availability() const { return static_cast<int>(m_sheet->availability()); }

void SocialStatusSheetController::setAvailability(int availability) {
    const auto value = at(kProfileAvailabilities, availability);
    if (!value || *value == m_sheet->availability()) return;
    m_sheet->select(*value);
    Q_EMIT changed();
}

int SocialStatusSheetController::duration() const { return static_cast<int>(m_sheet->duration()); }

void SocialStatusSheetController::setDuration(int duration) {
    if (duration < 0 || duration > static_cast<int>(SocialStatusDuration::untilChanged)) return;
    const auto value = static_cast<SocialStatusDuration>(duration);
    if (value == m_sheet->duration()) return;
    m_sheet->select(value);
    Q_EMIT changed();
}

QVariantList SocialStatusSheetController::availabilities() const {
    QVariantList rows;
    if (!m_texts) return rows;
    const SocialProfileLabels labels = socialProfileLabels(*m_texts);
    for (const ProfileAvailability value : kProfileAvailabilities)
        rows.append(
            QVariantMap{{QStringLiteral("value"), static_cast<int>(value)},
                        {QStringLiteral("label"), labels.availability(value)},
                        {QStringLiteral("selected"), value == m_sheet->availability()},
                        {QStringLiteral("name"), QStringLiteral("availability-%1").arg(static_cast<int>(value))}});
    return rows;
}

QVariantList SocialStatusSheetController::durations() const {
    QVariantList rows;
    if (!m_texts) return rows;
    for (const SocialStatusDuration value : m_sheet->durations()) {
        QString label;
        switch (value) {
            case SocialStatusDuration::hour: label = m_texts->socialProfileOneHour(); break;
            case SocialStatusDuration::today: label = m_texts->socialProfileToday(); break;
            case SocialStatusDuration::untilChanged: label = m_texts->socialProfileUntilChanged(); break;
        }
        rows.append(QVariantMap{{QStringLiteral("value"), static_cast<int>(value)},
                                {QStringLiteral("label"), label},
                                {QStringLiteral("selected"), value == m_sheet->duration()},
                                {QStringLiteral("name"), QStringLiteral("duration-%1").arg(static_cast<int>(value))}});
    }
    return rows;
}

QVariantMap SocialStatusSheetController::apply() {
    m_lastDraft = m_sheet->apply();
    if (!m_lastDraft) {
        Q_EMIT changed();
        return {};
    }
    QVariantMap result{{QStringLiteral("availability"), static_cast<int>(m_lastDraft->availability)},
                       {QStringLiteral("hasDeadline"), m_lastDraft->deadline.has_value()}};
    if (const auto& deadline = m_lastDraft->deadline) {
        result.insert(QStringLiteral("startsAt"), static_cast<qint64>(deadline->startsAt().time_since_epoch().count()));
        result.insert(QStringLiteral("duration"), static_cast<qint64>(deadline->maximum().count()));
    }
    return result;
}

}  // namespace ulvox
