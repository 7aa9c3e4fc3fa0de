/*
 * Backs the onboarding form for nickname, gender and visibility, with the login controller as the
 * store behind it. attach() copies the nickname and gender into the form, while visibility and
 * gender sharing are read from and written to the login controller directly. Typing runs through
 * edit() and validate(), which settle whether continuing is allowed. save() writes the two copied
 * values back and waits for the outcome in a task. The view follows one signal, changed, which
 * property notifiers also raise when watched login or contact access values move.
 */
#include "ulvoxen_app/screens/onboarding/profile_form_controller.h"

#include <QCoroTask>

#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/kit/nickname_format.h"

namespace ulvox {

namespace {

// Shared by validate() and save(), so the text that is checked is also the text that is stored.
QString cleaned(const QString& text) {
    return QString::fromStdString(sanitizeNickname(text.toStdString(), ProfileFormController::kBudget));
}

}  // namespace

ProfileFormController::ProfileFormController(QObject* parent) : QObject(parent) {}

ProfileFormController::~ProfileFormController() = default;

// QML calls this once the object's properties are set. An earlier attach() wins; with no services
// in the graph the form stays unattached and its texts stay empty.
void ProfileFormController::componentComplete() {
    if (m_attached) return;
    if (AppServices* services = AppGraph::of(this)) attach(*services);
}

void ProfileFormController::attach(AppServices& services) {
    m_attached = true;
    m_login = services.read<LoginController>();
    // This service is optional: without it restricted() answers false.
    if (services.contains<ContactAccessService>()) m_contactAccess = services.read<ContactAccessService>();
    m_texts = graphTexts(services);
    // These are copies, so typing or picking a gender does not reach the login controller before
    // save().
    m_nickname = m_login->username.value();
    m_gender = m_login->gender.value();
    // No error before the first edit; valid when the nickname already was.
    m_valid = m_nickname.trimmed().size() > 2;
    // The notifiers are kept in members because a subscription ends when its QPropertyNotifier is
    // destroyed. The getters read these values live, so a change made elsewhere only needs changed
    // to reach the view.
    m_communicationNotifier = m_login->communicationAllowed().addNotifier([this] { Q_EMIT changed(); });
    if (m_contactAccess) m_restrictedNotifier = m_contactAccess->restricted.addNotifier([this] { Q_EMIT changed(); });
    m_discoverableNotifier = m_login->discoverable.addNotifier([this] { Q_EMIT changed(); });
    m_shareGenderNotifier = m_login->shareGender.addNotifier([this] { Q_EMIT changed(); });
    Q_EMIT changed();
}

void ProfileFormController::setTransferShown(bool shown) {
    if (m_transferShown == shown) return;
    m_transferShown = shown;
    Q_EMIT changed();
}

// Answers true without a login controller, unlike restricted(), visibleOn() and shareGender(),
// which then answer false.
bool ProfileFormController::canCommunicate() const { return !m_login || m_login->communicationAllowed().value(); }

bool ProfileFormController::restricted() const { return m_contactAccess && m_contactAccess->restricted.value(); }

QString ProfileFormController::title() const { return m_texts ? m_texts->login_title() : QString(); }
QString ProfileFormController::progressText() const { return m_texts ? m_texts->onboardingStep(3, 4) : QString(); }
QString ProfileFormController::protectedTitle() const { return m_texts ? m_texts->protectedModeTitle() : QString(); }
QString ProfileFormController::protectedBody() const {
    return m_texts ? m_texts->protectedModeDescription() : QString();
}
QString ProfileFormController::nicknamePrompt() const { return m_texts ? m_texts->nickname_prompt() : QString(); }
QString ProfileFormController::adjustedText() const {
    return m_adjusted && m_texts ? m_texts->nicknameAdjusted() : QString();
}
QString ProfileFormController::saveFailedText() const {
    return m_saveFailed && m_texts ? m_texts->storageUnavailableBody() : QString();
}
// Follows m_valid, not m_error, so it can show without an error: "ab" has no forbidden character
// but is still too short.
QString ProfileFormController::instructionsText() const {
    return !m_valid && m_texts ? m_texts->nickname_instructions() : QString();
}
QString ProfileFormController::optionalTitle() const { return m_texts ? m_texts->profileOptional() : QString(); }
QString ProfileFormController::genderPrompt() const { return m_texts ? m_texts->gender_prompt() : QString(); }

QVariantList ProfileFormController::genders() const {
    if (!m_texts) return {};
    const auto chip = [](const QString& code, const QString& label) {
        return QVariantMap{{QStringLiteral("code"), code}, {QStringLiteral("label"), label}};
    };
    // save() hands the code to the login controller; the label is for display only. The empty code
    // is the "unspecified" choice.
    return {chip(QString(), m_texts->profileUnspecified()), chip(QStringLiteral("M"), m_texts->gender_male()),
            chip(QStringLiteral("F"), m_texts->gender_female()), chip(QStringLiteral("O"), m_texts->gender_other())};
}

QString ProfileFormController::visibleText() const { return m_texts ? m_texts->profileVisible() : QString(); }
// A restriction shows this as off but leaves the stored choice alone, so it appears again once the
// restriction ends.
bool ProfileFormController::visibleOn() const { return m_login && m_login->discoverable.value() && !restricted(); }
QString ProfileFormController::shareGenderText() const {
    return m_texts ? m_texts->profileShareGender() : QString();
}
bool ProfileFormController::shareGender() const { return m_login && m_login->shareGender.value(); }
QString ProfileFormController::continueText() const { return m_texts ? m_texts->continueAction() : QString(); }
QString ProfileFormController::transferText() const {
    return m_texts ? m_texts->profileTransferFromPhone() : QString();
}

QVariantMap ProfileFormController::edit(const QString& oldText, const QString& newText, int cursor, bool composing) {
    NicknameEditValue before;
    before.text = oldText;
    NicknameEditValue after;
    after.text = newText;
    after.selectionBase = cursor;
    after.selectionExtent = cursor;
    // The caller passes a flag and no range, so the whole text counts as composing: "abc" gives 0
    // to 3.
    if (composing) {
        after.composingStart = 0;
        after.composingEnd = static_cast<int>(newText.size());
    }
    // m_adjusted is set through this callback and not cleared again, so adjustedText() stays once
    // it has appeared.
    const NicknameInputFormatter formatter(kBudget, [this] { m_adjusted = true; });
    const NicknameEditValue result = formatter.formatEditUpdate(before, after);
    m_nickname = result.text;
    validate();
    return {{QStringLiteral("text"), result.text}, {QStringLiteral("cursor"), result.selectionExtent}};
}

// Judges the cleaned nickname, while m_nickname keeps what the field shows. An empty text and a
// forbidden character set an error; a text that is merely short sets none and only leaves the form
// invalid.
void ProfileFormController::validate() {
    const QString text = cleaned(m_nickname);
    if (text.isEmpty()) {
        m_error = m_texts->nickname_cannot_be_empty();
    } else if (text.contains(u'|') || text.contains(u'@')) {
        m_error = m_texts->character_not_allowed();
    } else {
        m_error.clear();
    }
    // The same limit as the "> 2" in attach(). QString counts UTF-16 units, so a character outside
    // the basic plane counts as two.
    m_valid = m_error.isEmpty() && text.trimmed().size() >= 3;
    Q_EMIT changed();
}

void ProfileFormController::setGender(const QString& code) {
    m_gender = code;
    // Also emits changed, which tells the view about the new gender.
    validate();
}

void ProfileFormController::setVisible(bool visible) {
    if (!m_login || restricted()) return;
    // No signal is needed here: the notifier set up in attach() emits changed when the value
    // moves.
    m_login->discoverable = visible;
}

void ProfileFormController::setShareGender(bool share) {
    if (m_login) m_login->shareGender = share;
}

void ProfileFormController::save() {
    if (!m_login || !continueEnabled()) return;
    // Closes continueEnabled(), so a second call returns above until a failure opens it again.
    m_saving = true;
    m_saveFailed = false;
    m_login->username = cleaned(m_nickname);
    m_login->gender = m_gender;
    Q_EMIT changed();
    const auto saving = m_login->saveUserInfo();
    m_tasks.start([this, saving]() -> QCoro::Task<void> {
        bool saved = true;
        try {
            auto waiting = saving.wait(m_tasks.token());
            co_await std::move(waiting);
        } catch (const OperationCancelled&) {
            // Cancellation is not a failed save: it is passed on, and the form's flags stay as
            // they are.
            throw;
        } catch (const std::exception&) {
            saved = false;
        }
        if (!saved) {
            // Only the failure path reopens the button. After a success m_saving stays true, so
            // the form cannot be saved twice.
            m_saving = false;
            m_saveFailed = true;
            Q_EMIT changed();
            co_return;
        }
        if (m_completed) co_return;
        m_completed = true;
        Q_EMIT completed();
    }, "profile save");
}

}  // namespace ulvox
