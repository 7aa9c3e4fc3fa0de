// ProfileSectionController: the settings tab's profile card. The nickname
// and gender are edited on the page and stored with "Save Changes"; the
// visibility and show-gender switches are privacy choices, stored the
// moment they flip (a refusal keeps the stored value and says the storage
// cannot be used), so a choice never reverts at the next start.
#pragma once

#include <memory>
#include <optional>

#include <QCoroFwd>
#include <QObject>
#include <QPropertyNotifier>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

class AppServices;
class AppUi;
class ContactAccessService;
class LoginController;

// Nickname checks of the profile card, on the nickname sanitised to 40
// code units.
enum class ProfileNicknameError { none, empty, characterNotAllowed };
ProfileNicknameError profileNicknameError(const QString& typed);
// At least 3 code units, no error, and an age text that is empty or a whole
// number from 1 to 120.
bool profileSaveAllowed(const QString& typed, const QString& ageText);

class ProfileSectionController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString nickname READ nickname WRITE setNickname NOTIFY changed)
    Q_PROPERTY(QString savedNickname READ savedNickname NOTIFY changed)
    Q_PROPERTY(QString gender READ gender WRITE setGender NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool canSave READ canSave NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(bool visibleOn READ visibleOn NOTIFY changed)
    Q_PROPERTY(bool visibleEnabled READ visibleEnabled NOTIFY changed)
    Q_PROPERTY(bool shareGender READ shareGender NOTIFY changed)
    Q_PROPERTY(QVariantList genders READ genders NOTIFY changed)
    Q_PROPERTY(QString titleText READ titleText NOTIFY changed)
    Q_PROPERTY(QString nicknamePrompt READ nicknamePrompt NOTIFY changed)
    Q_PROPERTY(QString visibleText READ visibleText NOTIFY changed)
    Q_PROPERTY(QString shareGenderText READ shareGenderText NOTIFY changed)
    Q_PROPERTY(QString saveText READ saveText NOTIFY changed)
    Q_PROPERTY(QString birthDateText READ birthDateText NOTIFY changed)
    Q_PROPERTY(QString birthDatePrivacyText READ birthDatePrivacyText NOTIFY changed)
public:
    explicit ProfileSectionController(QObject* parent = nullptr);
    ~ProfileSectionController() override;

    void classBegin() override {}
    void componentComplete() override;
    void attach(AppServices& services);

    QString nickname() const { return m_nickname; }
    void setNickname(const QString& nickname);
    QString savedNickname() const;
    QString gender() const { return m_gender; }
    void setGender(const QString& gender);
    QString errorText() const;
    bool canSave() const;
    bool saving() const { return m_saving; }
    bool visibleOn() const;
    bool visibleEnabled() const;
    bool shareGender() const;
    QVariantList genders() const;
    QString titleText() const;
    QString nicknamePrompt() const;
    QString visibleText() const;
    QString shareGenderText() const;
    QString saveText() const;
    QString birthDateText() const;
    QString birthDatePrivacyText() const;

    Q_INVOKABLE void setVisible(bool visible);
    Q_INVOKABLE void setGenderShared(bool shared);
    Q_INVOKABLE void save();

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<void> storeSwitch(bool visibility, bool value);
    QCoro::Task<void> saveProfile(QString nickname, QString gender);
    void showMessage(const QString& title, const QString& body);

    std::shared_ptr<LoginController> m_login;
    std::shared_ptr<ContactAccessService> m_access;
    std::shared_ptr<AppUi> m_ui;
    std::optional<AppLocalizations> m_texts;
    QString m_nickname;
    QString m_gender;
    bool m_saving = false;
    bool m_attached = false;
    std::shared_ptr<const int> m_alive;
    std::vector<QPropertyNotifier> m_notifiers;
    TaskOwner m_tasks;
};

}  // namespace ulvox
