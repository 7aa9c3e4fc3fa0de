// WelcomeController: the welcome screen's texts. While contacts are
// restricted (the protected mode) the title and description are those of
// the protected mode, otherwise the ordinary welcome.
#pragma once

#include <memory>
#include <optional>

#include <QObject>
#include <QProperty>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

class AppServices;
class ContactAccessService;

class WelcomeController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString description READ description NOTIFY changed)
    Q_PROPERTY(QString startText READ startText NOTIFY changed)
public:
    explicit WelcomeController(QObject* parent = nullptr);
    ~WelcomeController() override;

    void attach(AppServices& services);
    void classBegin() override {}
    void componentComplete() override;

    QString title() const;
    QString description() const;
    QString startText() const;

Q_SIGNALS:
    void changed();

private:
    bool restricted() const;

    bool m_attached = false;
    std::shared_ptr<ContactAccessService> m_contactAccess;
    std::optional<AppLocalizations> m_texts;
    QPropertyNotifier m_restrictedNotifier;
};

}  // namespace ulvox
