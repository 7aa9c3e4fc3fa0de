// LegalDocumentsController: the legal documents page. It reads the asset
// once, shows one document in one language (French for a French locale,
// English otherwise, until the user picks one), switches document and
// language, follows links between the documents, hands other addresses to
// the system and opens the publisher's page of the shown document. A link
// nothing opens shows the generic error.
#pragma once

#include <memory>
#include <optional>

#include <QCoroFwd>
#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/settings/legal_documents.h"

namespace ulvox {

class AppServices;
class AppUi;
class AssetSource;
class UrlLauncher;

class LegalDocumentsController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString initialDocument READ documentKey WRITE setInitialDocument NOTIFY changed)
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QString availableText READ availableText NOTIFY changed)
    Q_PROPERTY(QString languageLabel READ languageLabel NOTIFY changed)
    Q_PROPERTY(QString websiteText READ websiteText NOTIFY changed)
    Q_PROPERTY(QString documentKey READ documentKey NOTIFY changed)
    Q_PROPERTY(QString language READ language NOTIFY changed)
    Q_PROPERTY(QString listKey READ listKey NOTIFY changed)
    Q_PROPERTY(QVariantList documentChips READ documentChips NOTIFY changed)
    Q_PROPERTY(QVariantList languageChips READ languageChips NOTIFY changed)
    Q_PROPERTY(QVariantMap document READ document NOTIFY changed)
public:
    explicit LegalDocumentsController(QObject* parent = nullptr);
    ~LegalDocumentsController() override;

    void classBegin() override {}
    void componentComplete() override;
    // The locale's language code as the toolkit has it ("fr", "de", ...).
    void attach(const AssetSource& assets, std::shared_ptr<UrlLauncher> launcher, std::shared_ptr<AppUi> ui,
                AppLocalizations texts, QString localeLanguage);

    void setInitialDocument(const QString& key);
    bool loaded() const { return m_documents.has_value(); }
    bool failed() const { return m_failed; }
    QString title() const { return m_texts ? m_texts->legalDocumentsTitle() : QString(); }
    QString errorText() const { return m_texts ? m_texts->error_generic() : QString(); }
    QString availableText() const { return m_texts ? m_texts->legalDocumentsAvailable() : QString(); }
    QString languageLabel() const { return m_texts ? m_texts->legalDocumentLanguage() : QString(); }
    QString websiteText() const { return m_texts ? m_texts->legalWebsite() : QString(); }
    QString documentKey() const { return m_document; }
    QString language() const;
    QString listKey() const { return u"legal-"_qs + m_document + u'-' + language(); }
    QVariantList documentChips() const;
    QVariantList languageChips() const;
    QVariantMap document() const;

    Q_INVOKABLE void selectDocument(const QString& key);
    Q_INVOKABLE void selectLanguage(const QString& code);
    Q_INVOKABLE void openLink(const QString& url);
    Q_INVOKABLE void openWebsite();

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<void> launch(QUrl url);

    std::optional<LegalDocuments> m_documents;
    bool m_failed = false;
    bool m_attached = false;
    QString m_document = u"terms"_qs;
    std::optional<QString> m_language;
    QString m_localeLanguage;
    std::shared_ptr<UrlLauncher> m_launcher;
    std::shared_ptr<AppUi> m_ui;
    std::optional<AppLocalizations> m_texts;
    std::shared_ptr<const int> m_alive;
    TaskOwner m_tasks;
};

}  // namespace ulvox
