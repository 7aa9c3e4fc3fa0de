// ProfileFormController: the first run's profile form ("Create Profile",
// step 3 of 4). It cleans the nickname while it is typed, validates it on
// every change, edits the optional profile (gender, visibility, showing the
// gender) and saves through the login controller, once at a time. A failed
// save keeps what was typed and offers the same values again; a successful
// one tells the flow once (completed) and keeps the button disabled.
#pragma once

#include <memory>

#include <QObject>
#include <QProperty>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

class AppServices;
class ContactAccessService;
class LoginController;

class ProfileFormController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool transferShown READ transferShown WRITE setTransferShown NOTIFY changed)
    Q_PROPERTY(bool canCommunicate READ canCommunicate NOTIFY changed)
    Q_PROPERTY(bool restricted READ restricted NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString progressText READ progressText NOTIFY changed)
    Q_PROPERTY(QString protectedTitle READ protectedTitle NOTIFY changed)
    Q_PROPERTY(QString protectedBody READ protectedBody NOTIFY changed)
    Q_PROPERTY(QString nicknamePrompt READ nicknamePrompt NOTIFY changed)
    Q_PROPERTY(QString nickname READ nickname NOTIFY changed)
    Q_PROPERTY(QString adjustedText READ adjustedText NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool valid READ valid NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(bool saveFailed READ saveFailed NOTIFY changed)
    Q_PROPERTY(QString saveFailedText READ saveFailedText NOTIFY changed)
    Q_PROPERTY(QString instructionsText READ instructionsText NOTIFY changed)
    Q_PROPERTY(QString optionalTitle READ optionalTitle NOTIFY changed)
    Q_PROPERTY(QString genderPrompt READ genderPrompt NOTIFY changed)
    Q_PROPERTY(QVariantList genders READ genders NOTIFY changed)
    Q_PROPERTY(QString gender READ gender NOTIFY changed)
    Q_PROPERTY(QString visibleText READ visibleText NOTIFY changed)
    Q_PROPERTY(bool visibleOn READ visibleOn NOTIFY changed)
    Q_PROPERTY(bool visibleEnabled READ visibleEnabled NOTIFY changed)
    Q_PROPERTY(QString shareGenderText READ shareGenderText NOTIFY changed)
    Q_PROPERTY(bool shareGender READ shareGender NOTIFY changed)
    Q_PROPERTY(QString continueText READ continueText NOTIFY changed)
    Q_PROPERTY(bool continueEnabled READ continueEnabled NOTIFY changed)
    Q_PROPERTY(QString transferText READ transferText NOTIFY changed)
public:
    static constexpr int kBudget = 40;

    explicit ProfileFormController(QObject* parent = nullptr);
    ~ProfileFormController() override;

    // Reads the login controller (its nickname and gender start the form)
    // and the contact access, and the texts of the graph.
    void attach(AppServices& services);
    void classBegin() override {}
    void componentComplete() override;

    bool transferShown() const { return m_transferShown; }
    void setTransferShown(bool shown);
    bool canCommunicate() const;
    bool restricted() const;
    QString title() const;
    QString progressText() const;
    QString protectedTitle() const;
    QString protectedBody() const;
    QString nicknamePrompt() const;
    QString nickname() const { return m_nickname; }
    QString adjustedText() const;
    QString errorText() const { return m_error; }
    bool valid() const { return m_valid; }
    bool saving() const { return m_saving; }
    bool saveFailed() const { return m_saveFailed; }
    QString saveFailedText() const;
    QString instructionsText() const;
    QString optionalTitle() const;
    QString genderPrompt() const;
    QVariantList genders() const;
    QString gender() const { return m_gender; }
    QString visibleText() const;
    bool visibleOn() const;
    bool visibleEnabled() const { return !restricted(); }
    QString shareGenderText() const;
    bool shareGender() const;
    QString continueText() const;
    bool continueEnabled() const { return m_valid && !m_saving; }
    QString transferText() const;

    // An edit of the nickname field: the text before and after it, the
    // caret after it and whether an input method composes. Answers the
    // field's new {text, cursor}, cleaned unless composing.
    Q_INVOKABLE QVariantMap edit(const QString& oldText, const QString& newText, int cursor, bool composing);
    Q_INVOKABLE void setGender(const QString& code);
    Q_INVOKABLE void setVisible(bool visible);
    Q_INVOKABLE void setShareGender(bool share);
    Q_INVOKABLE void save();
    Q_INVOKABLE void transfer() { Q_EMIT transferRequested(); }

Q_SIGNALS:
    void changed();
    // The profile was saved: the flow moves on. Emitted once.
    void completed();
    void transferRequested();

private:
    void validate();

    bool m_attached = false;
    bool m_transferShown = false;
    std::shared_ptr<LoginController> m_login;
    std::shared_ptr<ContactAccessService> m_contactAccess;
    std::optional<AppLocalizations> m_texts;
    QPropertyNotifier m_communicationNotifier;
    QPropertyNotifier m_restrictedNotifier;
    QPropertyNotifier m_discoverableNotifier;
    QPropertyNotifier m_shareGenderNotifier;
    QString m_nickname;
    QString m_gender;
    QString m_error;
    bool m_valid = false;
    bool m_adjusted = false;
    bool m_saving = false;
    bool m_saveFailed = false;
    bool m_completed = false;
    TaskOwner m_tasks;
};

}  // namespace ulvox
