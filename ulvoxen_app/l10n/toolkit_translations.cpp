/*
 * Loads Qt's translation catalogues for an application locale and registers them with
 * QCoreApplication, keeping ownership of the translators so that the next install() or the
 * destructor can take the same ones out again.
 */
#include "ulvoxen_app/l10n/toolkit_translations.h"

#include <QCoreApplication>
#include <QFile>
#include <QLibraryInfo>
#include <QTranslator>

#include "ulvoxen_app/l10n/fallback_formatting.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/l10n/locale_resolution.h"

namespace ulvox {

ToolkitTranslations::ToolkitTranslations(QString directory)
    : m_directory(directory.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : std::move(directory)) {}

ToolkitTranslations::~ToolkitTranslations() { removeInstalled(); }

// A locale for which systemFallbackLocale() gives nothing uses its own replaced() form.
LocaleCode ToolkitTranslations::toolkitLocale(const LocaleCode& appLocale) {
    return systemFallbackLocale(appLocale).value_or(appLocale.replaced());
}

QStringList ToolkitTranslations::install(const LocaleCode& appLocale) {
    ensureFallbackFormatting();
    // The old set goes first, so when no catalogue is found for the new locale, no translator of
    // the previous one lingers and the returned list is empty.
    removeInstalled();
    const QString name = toolkitLocale(appLocale).toString();
    QStringList loaded;
    // Quick Controls' texts live in qtdeclarative, the dialogs' and the
    // layout direction's in qtbase.
    for (const auto& family : {u"qtdeclarative"_qs, u"qtbase"_qs}) {
        auto translator = std::make_unique<QTranslator>();
        const QString catalogue = family + u'_' + name;
        // QTranslator would fall back to shorter names ("qtbase.qm"); only
        // the locale's own catalogue counts.
        if (!QFile::exists(m_directory + u'/' + catalogue + u".qm"_qs)) continue;
        if (!translator->load(catalogue, m_directory)) continue;
        // Qt gets only the raw pointer; moving the unique_ptr into m_installed leaves the
        // translator at the same address.
        QCoreApplication::installTranslator(translator.get());
        m_installed.push_back(std::move(translator));
        loaded.append(catalogue);
    }
    return loaded;
}

void ToolkitTranslations::removeInstalled() {
    for (const auto& translator : m_installed) QCoreApplication::removeTranslator(translator.get());
    m_installed.clear();
}

}  // namespace ulvox
