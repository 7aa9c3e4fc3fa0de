#include "ulvoxen_app/screens/settings/legal_documents_controller.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QCoroTask>
#include <QDebug>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/software_notices.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/kit/desktop_url_launcher.h"
#include "ulvoxen_app/utils/qr/location_link.h"

namespace ulvox {

namespace {

bool knownKey(const QString& key) {
    return std::any_of(kLegalDocumentKeys.begin(), kLegalDocumentKeys.end(),
                       [&key](const char* known) { return key == QLatin1String(known); });
}

}  // namespace

LegalDocumentsController::LegalDocumentsController(QObject* parent)
    : QObject(parent), m_alive(std::make_shared<const int>(0)) {}

LegalDocumentsController::~LegalDocumentsController() { m_alive.reset(); }

void LegalDocumentsController::componentComplete() {
    if (m_attached) return;
    AppServices* services = AppGraph::of(this);
    if (!services) return;
    const auto ui = services->contains<AppUi>() ? services->read<AppUi>() : nullptr;
    const auto launcher = services->contains<UrlLauncher>() ? services->read<UrlLauncher>()
                                                            : std::make_shared<DesktopUrlLauncher>();
    std::optional<LocaleCode> locale = ui ? ui->locale() : std::nullopt;
    const QString language = locale ? locale->language : LocaleCode::fromQLocale(QLocale()).language;
    attach(ResourceAssetSource(), launcher, ui, graphTexts(*services), language);
}

void LegalDocumentsController::attach(const AssetSource& assets, std::shared_ptr<UrlLauncher> launcher,
                                      std::shared_ptr<AppUi> ui, AppLocalizations texts, QString localeLanguage) {
    m_attached = true;
    m_launcher = std::move(launcher);
    m_ui = std::move(ui);
    m_texts = std::move(texts);
    m_localeLanguage = std::move(localeLanguage);
    m_documents.reset();
    m_failed = false;
    try {
        const auto bytes = assets.load(QString::fromLatin1(kLegalDocumentsAsset));
        if (!bytes) throw FormatError("Legal documents unreadable: no asset");
        m_documents = LegalDocuments::parse(*bytes);
    } catch (const std::exception& error) {
        qWarning() << "Legal documents not shown:" << error.what();
        m_failed = true;
    }
    Q_EMIT changed();
}

void LegalDocumentsController::setInitialDocument(const QString& key) {
    if (!knownKey(key) || key == m_document) return;
    m_document = key;
    Q_EMIT changed();
}

QString LegalDocumentsController::language() const {
    return m_language.value_or(legalDefaultLanguage(m_localeLanguage));
}

QVariantList LegalDocumentsController::documentChips() const {
    if (!m_texts) return {};
    const QString labels[] = {m_texts->communityDetailsTitle(), m_texts->privacy_policy(), m_texts->legalPublisher()};
    QVariantList chips;
    for (std::size_t i = 0; i < kLegalDocumentKeys.size(); ++i) {
        const QString key = QString::fromLatin1(kLegalDocumentKeys.at(i));
        chips.append(QVariantMap{{u"key"_qs, key}, {u"label"_qs, labels[i]}, {u"selected"_qs, key == m_document}});
    }
    return chips;
}

QVariantList LegalDocumentsController::languageChips() const {
    // The names of the two languages, each in its own language.
    const std::pair<const char*, QString> languages[] = {{"fr", u"Fran\u00e7ais"_qs}, {"en", u"English"_qs}};
    QVariantList chips;
    for (const auto& [code, label] : languages) {
        const QString key = QString::fromLatin1(code);
        chips.append(QVariantMap{{u"key"_qs, key}, {u"label"_qs, label}, {u"selected"_qs, key == language()}});
    }
    return chips;
}

QVariantMap LegalDocumentsController::document() const {
    if (!m_documents) return {};
    const LegalDocument& shown = m_documents->document(language(), m_document);
    QVariantList sections;
    for (const LegalSection& section : shown.sections) {
        QVariantList links;
        for (const LegalLink& link : section.links) {
            links.append(QVariantMap{{u"label"_qs, link.label}, {u"url"_qs, link.url}});
        }
        sections.append(QVariantMap{
            {u"title"_qs, section.title}, {u"paragraphs"_qs, section.paragraphs}, {u"links"_qs, links}});
    }
    return {{u"title"_qs, shown.title}, {u"intro"_qs, shown.intro}, {u"sections"_qs, sections}};
}

void LegalDocumentsController::selectDocument(const QString& key) {
    if (!knownKey(key) || key == m_document) return;
    m_document = key;
    Q_EMIT changed();
}

void LegalDocumentsController::selectLanguage(const QString& code) {
    if (code != u"fr" && code != u"en") return;
    m_language = code;
    Q_EMIT changed();
}

void LegalDocumentsController::openLink(const QString& url) {
    const LegalLinkTarget target = legalLinkTarget(url);
    if (target.internal()) {
        selectDocument(std::get<QString>(target.target));
        return;
    }
    const QUrl address = std::get<QUrl>(target.target);
    m_tasks.start([this, address]() { return launch(address); }, "Legal link");
}

void LegalDocumentsController::openWebsite() {
    const QUrl address = legalWebsite(language(), m_document);
    m_tasks.start([this, address]() { return launch(address); }, "Legal website");
}

QCoro::Task<void> LegalDocumentsController::launch(QUrl url) {
    const std::weak_ptr<const int> alive = m_alive;
    const std::shared_ptr<UrlLauncher> launcher = m_launcher;
    bool failed = false;
    try {
        if (!url.isValid() || url.scheme().isEmpty() || !launcher) throw FormatError("Invalid legal link");
        const SharedResult<bool> launching = launcher->launch(url);
        if (!co_await launching) throw StateError("No handler for legal link");
    } catch (const std::exception& error) {
        qWarning() << "Legal link not opened:" << error.what();
        failed = true;
    }
    if (alive.expired() || !failed || !m_ui || !m_texts) co_return;
    m_ui->message({}, m_texts->error_generic().toStdString());
}

}  // namespace ulvox
