/*
 * Holds the state of one mutual-aid request while the user fills it in, and sends it once. The
 * choices and edits change the text, type and category and then emit changed, from which the page
 * reads everything again. A quick message counts only while the field still equals the text it put
 * there, so each change of type, category or text has to settle what becomes of it. Sending turns
 * this state into a draft, blocks further changes while it runs, and ends either in done or in an
 * error with the text kept.
 */
#include "ulvoxen_app/screens/safety/aid_composer_controller.h"

#include <QCoroTask>
#include <QPointer>
#include <QUrl>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/composed_texts.h"
#include "ulvoxen_app/screens/safety/sos_dialog_flow.h"

namespace ulvox {

namespace {

// Counted on the trimmed text in UTF-8 bytes, not characters: 1,024 two-byte letters make 2,048
// and fit, one more makes 2,050 and is refused.
constexpr std::size_t kAidComposerMaxBytes = 2048;

struct QuickAid {
    ExpressMessage message;
    AidCategory category;
};
// Each quick message brings its category along, so choosing water also sets the water category. A
// message added here needs its own case in quickText, or it shows the help text.
constexpr QuickAid kQuickAid[] = {
    {ExpressMessage::help, AidCategory::other},
    {ExpressMessage::water, AidCategory::water},
    {ExpressMessage::medical, AidCategory::care},
};

struct CategoryRow {
    AidCategory category;
    const char* icon;
};
constexpr CategoryRow kCategories[] = {
    {AidCategory::water, "water_drop"},          {AidCategory::food, "restaurant"},
    {AidCategory::charging, "battery_charging_full"}, {AidCategory::care, "medical_services"},
    {AidCategory::shelter, "home"},              {AidCategory::transport, "directions_car"},
    {AidCategory::lostItem, "search"},           {AidCategory::foundItem, "inventory_2"},
    {AidCategory::other, "volunteer_activism"},
};

QString quickText(ExpressMessage message, const AppLocalizations& texts) {
    switch (message) {
        case ExpressMessage::water:
            return texts.expressWater();
        case ExpressMessage::medical:
            return texts.expressMedical();
        default:
            return texts.expressHelp();
    }
}

}  // namespace

AidComposerController::AidComposerController(Send send, AppLocalizations texts)
    : m_send(std::move(send)), m_texts(std::move(texts)) {}

QString AidComposerController::categoryLabel() const { return aidCategoryLabel(m_texts, m_aid.category); }

// The code in each row is what the page hands back to chooseCategory; the rows keep the order of
// the table.
QVariantList AidComposerController::categories() const {
    QVariantList rows;
    for (const CategoryRow& row : kCategories) {
        rows << QVariantMap{{QStringLiteral("code"), static_cast<int>(aidCategoryCode(row.category))},
                            {QStringLiteral("label"), aidCategoryLabel(m_texts, row.category)},
                            {QStringLiteral("icon"), QString::fromLatin1(row.icon)}};
    }
    return rows;
}

QVariantList AidComposerController::quickMessages() const {
    QVariantList rows;
    for (const QuickAid& quick : kQuickAid) {
        rows << QVariantMap{{QStringLiteral("code"), static_cast<int>(expressMessageCode(quick.message))},
                            {QStringLiteral("label"), quickText(quick.message, m_texts)}};
    }
    return rows;
}

bool AidComposerController::valid() const {
    const QString trimmed = m_text.trimmed();
    return !trimmed.isEmpty() && static_cast<std::size_t>(trimmed.toUtf8().size()) <= kAidComposerMaxBytes;
}

bool AidComposerController::blank() const { return m_text.trimmed().isEmpty(); }

// Only a text that is too long gets a message. An empty field is not valid either, but it just
// keeps the send button off.
QString AidComposerController::fieldError() const {
    return static_cast<std::size_t>(m_text.trimmed().toUtf8().size()) > kAidComposerMaxBytes ? m_texts.areaTooLong()
                                                                                       : QString();
}

QVariantMap AidComposerController::texts() const {
    return {{QStringLiteral("title"), m_texts.aidTitle()},
            {QStringLiteral("need"), m_texts.aidNeed()},
            {QStringLiteral("offer"), m_texts.aidOffer()},
            {QStringLiteral("category"), m_texts.aidCategory()},
            {QStringLiteral("quick"), m_texts.expressTitle()},
            {QStringLiteral("details"), m_texts.aidDetails()},
            {QStringLiteral("visible"), m_texts.areaVisible()},
            {QStringLiteral("learnMore"), m_texts.learnMore()},
            {QStringLiteral("intro"), m_texts.areaIntro()},
            {QStringLiteral("send"), m_texts.expressSend()},
            {QStringLiteral("sendingLabel"), m_texts.messageSendingLabel()},
            {QStringLiteral("cancel"), m_texts.cancel()}};
}

std::optional<AidDraft> AidComposerController::draft() const {
    if (!valid()) return std::nullopt;
    AidDraft made;
    made.aid = m_aid;
    made.text = m_text.trimmed().toStdString();
    // The comparison takes the untrimmed field, so the code goes along only if the text is exactly
    // the quick one. An offer never carries a code.
    if (m_aid.type == AidType::need && m_quick && m_quickText && m_text == *m_quickText) {
        made.express = expressMessageCode(*m_quick);
    }
    return made;
}

// Clears the field only if the quick text still stands there; words the user typed are kept. It
// does not emit changed, so the caller must do so after its own change.
void AidComposerController::discardUntouchedQuickMessage() {
    if (m_quick && m_quickText && m_text == *m_quickText) m_text.clear();
    m_quick.reset();
    m_quickText.reset();
    m_error.clear();
}

void AidComposerController::edit(const QString& text) {
    // The field may report back the text that chooseQuickMessage has just put in; as it equals
    // m_text, the quick message survives. A real edit drops it for good, even if the user later
    // types the same words again.
    if (m_sending || text == m_text) return;
    m_text = text;
    m_quick.reset();
    m_quickText.reset();
    m_error.clear();
    Q_EMIT changed();
}

void AidComposerController::chooseType(bool needed) {
    const AidType type = needed ? AidType::need : AidType::offer;
    if (m_sending || type == m_aid.type) return;
    discardUntouchedQuickMessage();
    m_aid.type = type;
    Q_EMIT changed();
}

// Replaces whatever is in the field, typed text included. Works for a need only, and an unknown
// code changes nothing.
void AidComposerController::chooseQuickMessage(int code) {
    if (m_sending || m_aid.type != AidType::need) return;
    for (const QuickAid& quick : kQuickAid) {
        if (expressMessageCode(quick.message) != code) continue;
        m_aid.category = quick.category;
        m_quick = quick.message;
        m_quickText = quickText(quick.message, m_texts);
        m_text = *m_quickText;
        Q_EMIT changed();
        return;
    }
}

void AidComposerController::chooseCategory(int code) {
    const auto category = aidCategoryFromCode(code);
    // Choosing the current category again changes nothing. After the quick message for water,
    // picking water keeps its text, while picking food clears it.
    if (m_sending || !category || *category == m_aid.category) return;
    discardUntouchedQuickMessage();
    m_aid.category = *category;
    Q_EMIT changed();
}

void AidComposerController::send() {
    if (m_sending) return;
    const auto made = draft();
    if (!made || !m_send) return;
    // Set before the task starts, so a second press returns at the top and edits are ignored until
    // the result is in.
    m_sending = true;
    m_error.clear();
    Q_EMIT changed();
    m_tasks.start(
        [self = QPointer<AidComposerController>(this), sendOperation = m_send, made = *made]() -> QCoro::Task<void> {
            QString failure;
            try {
                auto sending = sendOperation(made);
                co_await sending;
            } catch (const StateError& error) {
                failure = QString::fromUtf8(error.what());
            } catch (const std::exception&) {
                failure = QStringLiteral("failed");
            }
            // Closed meanwhile: the result is dropped.
            if (!self) co_return;
            if (failure.isEmpty()) {
                // The sending flag stays set on success, so nothing can be sent again while the
                // dialog closes.
                Q_EMIT self->done();
                co_return;
            }
            self->m_sending = false;
            // Matched by the exact error text, so this string must stay equal to the one the send
            // operation throws; any other failure shows the general message. The draft's text
            // stays in the field for another try.
            self->m_error = failure == QStringLiteral("Public rate limit") ? self->m_texts.areaWait()
                                                                           : self->m_texts.error_generic();
            Q_EMIT self->changed();
        },
        "Mutual aid send");
}

QCoro::Task<void> showAidComposer(AppUi& ui, AppLocalizations texts, AidComposerController::Send send) {
    auto composer = std::make_unique<AidComposerController>(std::move(send), std::move(texts));
    // Ownership of the composer passes to the dialog, so nothing here may use it afterwards.
    auto showing = showControlledDialog(ui, QUrl(QString::fromLatin1(kAidComposerUrl)), std::move(composer), {});
    co_await showing;
}

}  // namespace ulvox
