// Qt's own texts (buttons, dialogs, reading direction) in the application
// locale. For the four locales Qt has no translations for, the texts of the
// related locale stand in (mg: fr, ceb: fil, jv: id, pa_Arab: ur); where Qt
// ships none for that locale either, Qt's English texts stay.
#pragma once

#include <memory>
#include <vector>

#include <QString>
#include <QStringList>

class QTranslator;

namespace ulvox {

struct LocaleCode;

class ToolkitTranslations {
public:
    // Qt's translations folder by default.
    explicit ToolkitTranslations(QString directory = {});
    ~ToolkitTranslations();
    ToolkitTranslations(const ToolkitTranslations&) = delete;
    ToolkitTranslations& operator=(const ToolkitTranslations&) = delete;

    // The locale whose toolkit texts serve the application locale.
    static LocaleCode toolkitLocale(const LocaleCode& appLocale);

    // Replaces the installed translators by those of the application
    // locale's toolkit locale; answers the catalogues loaded ("qtbase_fr").
    QStringList install(const LocaleCode& appLocale);

private:
    void removeInstalled();

    QString m_directory;
    std::vector<std::unique_ptr<QTranslator>> m_installed;
};

}  // namespace ulvox
