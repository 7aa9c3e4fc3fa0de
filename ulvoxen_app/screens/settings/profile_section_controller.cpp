#include "ulvoxen_app/screens/settings/profile_section_controller.h"

#include <exception>

#include <QCoroTask>
#include <QDebug>
#include <QVariantMap>

#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/kit/app_graph.h"

namespace ulvox {

namespace {

QString sanitized40(const QString& typed) {
    return QString::fromStdString(sanitizeNickname(typed.toStdString(), LoginController::kNicknameBudget));
}

}  // namespace

ProfileNicknameError profileNicknameError(const QString& typed) {
    const QString cleaned = sanitized40(typed);
    if (cleaned.isEmpty()) return ProfileNicknameError::empty;
    if (cleaned.contains(QLatin1Char('|')) || cleaned.contains(QLatin1Char('@'))) {
        return ProfileNicknameError::characterNotAllowed;
    }
    return ProfileNicknameError::none;
}

bool profileSaveAllowed(const QString& typed, const QString& ageText) {
    if (profileNicknameError(typed) != ProfileNicknameError::none) return false;
    if (sanitized40(typed).size() < 3) return false;
    if (ageText.isEmpty()) return true;
    bool parsed = false;
    const int years = ageText.toInt(&parsed);
    return parsed && years >= 1 && years <= 120;
}

ProfileSectionController::ProfileSectionController(QObject* parent)
    : QObject(parent), m_alive(std::make_shared<const int>(0)) {}

ProfileSectionController::~ProfileSectionController() { m_alive.reset(); }

void ProfileSectionController::componentComplete() {
    if (m_attached) return;
    if (AppServices* services = AppGraph::of(this)) attach(*services);
}

void ProfileSectionController::attach(AppServices& services) {
    m_attached = true;
    m_texts = graphTexts(services);
    if (services.contains<AppUi>()) m_ui = services.read<AppUi>();
    if (services.contains<ContactAccessService>()) {
        m_access = services.read<ContactAccessService>();
        m_notifiers.push_back(m_access->restricted.addNotifier([this] { Q_EMIT changed(); }));
    }
    if (services.contains<LoginController>()) {
        m_login = services.read<LoginController>();
        // Taken once: a later change of the stored nickname does not reach
        // the field being edited.
        m_nickname = m_login->username.value();
        m_gender = m_login->gender.value();
        m_notifiers.push_back(m_login->username.addNotifier([this] { Q_EMIT changed(); }));
        m_notifiers.push_back(m_login->discoverable.addNotifier([this] { Q_EMIT changed(); }));
        m_notifiers.push_back(m_login->shareGender.addNotifier([this] { Q_EMIT changed(); }));
    }
    Q_EMIT changed();
}

void ProfileSectionController::setNickname(const QString& nickname) {
    if (nickname == m_nickname) return;
    m_nickname = nickname;
    Q_EMIT changed();
}

QString ProfileSectionController::savedNickname() const { return m_login ? m_login->username.value() : QString(); }

void ProfileSectionController::setGender(const QString& gender) {
    if (gender == m_gender) return;
    m_gender = gender;
    Q_EMIT changed();
}

QString ProfileSectionController::errorText() const {
    if (!m_texts) return {};
    switch (profileNicknameError(m_nickname)) {
    case ProfileNicknameError::empty:
        return m_texts->nickname_cannot_be_empty();
    case ProfileNicknameError::characterNotAllowed:
        return m_texts->character_not_allowed();
    case ProfileNicknameError::none:
        break;
    }
    return {};
}

bool ProfileSectionController::canSave() const {
    return m_login && !m_saving && profileSaveAllowed(m_nickname, m_login->age.value());
}

bool ProfileSectionController::visibleOn() const {
    return m_login && m_login->discoverable.value() && !(m_access && m_access->restricted.value());
}

bool ProfileSectionController::visibleEnabled() const { return m_login && !(m_access && m_access->restricted.value()); }

bool ProfileSectionController::shareGender() const { return m_login && m_login->shareGender.value(); }

QVariantList ProfileSectionController::genders() const {
    if (!m_texts) return {};
    QVariantList list;
    const auto add = [&list](const char* code, const QString& label) {
        list.append(QVariantMap{{QStringLiteral("code"), QString::fromLatin1(code)}, {QStringLiteral("label"), label}});
    };
    add("", m_texts->profileUnspecified());
    add("M", m_texts->gender_male());
    add("F", m_texts->gender_female());
    add("O", m_texts->gender_other());
    return list;
}

QString ProfileSectionController::titleText() const {
    if (!m_texts) return {};
    const QString saved = savedNickname();
    return saved.isEmpty() ? m_texts->profile() : saved;
}

QString ProfileSectionController::nicknamePrompt() const { return m_texts ? m_texts->nickname_prompt() : QString(); }
QString ProfileSectionController::visibleText() const { return m_texts ? m_texts->profileVisible() : QString(); }
QString ProfileSectionController::shareGenderText() const {
    return m_texts ? m_texts->profileShareGender() : QString();
}
QString ProfileSectionController::saveText() const { return m_texts ? m_texts->save_changes() : QString(); }
QString ProfileSectionController::birthDateText() const { return m_texts ? m_texts->birthDateLabel() : QString(); }
QString ProfileSectionController::birthDatePrivacyText() const {
    return m_texts ? m_texts->birthDatePrivacy() : QString();
}

void ProfileSectionController::setVisible(bool visible) {
    if (!m_login || !visibleEnabled()) return;
    m_tasks.start([this, visible]() { return storeSwitch(true, visible); }, "Profile visibility");
}

void ProfileSectionController::setGenderShared(bool shared) {
    if (!m_login) return;
    m_tasks.start([this, shared]() { return storeSwitch(false, shared); }, "Gender sharing");
}

QCoro::Task<void> ProfileSectionController::storeSwitch(bool visibility, bool value) {
    const std::weak_ptr<const int> alive = m_alive;
    const std::shared_ptr<LoginController> login = m_login;
    bool refused = false;
    try {
        const SharedResult<void> storing =
            visibility ? login->saveDiscoverability(value) : login->saveGenderSharing(value);
        co_await storing;
    } catch (const std::exception& error) {
        qWarning() << "Profile switch not stored:" << error.what();
        refused = true;
    }
    if (alive.expired()) co_return;
    // The switch shows the stored value again either way.
    Q_EMIT changed();
    if (refused && m_texts) showMessage(m_texts->settings(), m_texts->storageUnavailableBody());
}

void ProfileSectionController::save() {
    if (!canSave()) return;
    m_saving = true;
    Q_EMIT changed();
    m_tasks.start([this, nickname = sanitized40(m_nickname), gender = m_gender]() {
        return saveProfile(nickname, gender);
    }, "Profile save");
}

QCoro::Task<void> ProfileSectionController::saveProfile(QString nickname, QString gender) {
    const std::weak_ptr<const int> alive = m_alive;
    const std::shared_ptr<LoginController> login = m_login;
    bool failed = false;
    try {
        login->username = nickname;
        login->gender = gender;
        const SharedResult<void> saving = login->saveUserInfo();
        co_await saving;
    } catch (const std::exception& error) {
        qWarning() << "Profile not saved:" << error.what();
        failed = true;
    }
    if (alive.expired()) co_return;
    m_saving = false;
    Q_EMIT changed();
    if (m_texts) showMessage(failed ? m_texts->error_updating_profile() : m_texts->profile_updated(), QString());
}

void ProfileSectionController::showMessage(const QString& title, const QString& body) {
    if (m_ui) m_ui->message(title.toStdString(), body.toStdString());
}

}  // namespace ulvox
