// The survival guide's catalogue: the strict reading of the guide document
// (version 1) into immutable articles with their sources and licences, the
// calendar dates and themes around them. A document that fails any check
// gives no catalogue at all: the guide screen then shows its load failure.
#pragma once

#include <QString>
#include <QUrl>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace ulvox {

enum class SurvivalGuideTheme : std::uint8_t { care, supplies, hazards };

struct SurvivalGuideDate {
    int year = 1;
    int month = 1;
    int day = 1;

    // "YYYY-MM-DD" naming a real Gregorian date of a year from 1 to 9999;
    // FormatError "Invalid guide calendar date" otherwise.
    static SurvivalGuideDate parse(const QString& text);
    QString toString() const;
    bool operator==(const SurvivalGuideDate&) const = default;
};

struct SurvivalGuideSource {
    QString id;
    QString title;
    QString publisher;
    QString edition;
    QString language;
    QUrl url;
    SurvivalGuideDate reviewed;
    std::optional<SurvivalGuideDate> published;
};

struct SurvivalGuideLicense {
    QString name;
    QString notice;
    QString attribution;
    std::optional<QUrl> terms;
};

struct SurvivalGuideArticle {
    QString id;
    QString title;
    QString language;
    QString text;
    QString sha256;
    // The very source the catalogue registers under this article's source id.
    std::shared_ptr<const SurvivalGuideSource> source;
    SurvivalGuideLicense license;
    bool editorialSummary = true;

    // Checks the texts and that sha256 is the lower-case hexadecimal SHA-256
    // of the UTF-8 bytes of text ("Guide article digest mismatch").
    static std::shared_ptr<const SurvivalGuideArticle> create(SurvivalGuideArticle article);
};

using SurvivalGuideArticlePtr = std::shared_ptr<const SurvivalGuideArticle>;

class SurvivalGuideCatalogue {
public:
    // "Duplicate guide source", "Duplicate guide article", or "Missing
    // original guide source" when an article's source is not the one
    // registered under its id.
    static SurvivalGuideCatalogue build(std::vector<SurvivalGuideArticlePtr> articles,
                                        const std::vector<std::shared_ptr<const SurvivalGuideSource>>& sources);

    const std::vector<SurvivalGuideArticlePtr>& articles() const { return m_articles; }
    const std::map<QString, SurvivalGuideArticlePtr>& byId() const { return m_byId; }
    // The articles of that language, in document order.
    std::vector<SurvivalGuideArticlePtr> inLanguage(const QString& language) const;

private:
    std::vector<SurvivalGuideArticlePtr> m_articles;
    std::map<QString, SurvivalGuideArticlePtr> m_byId;
};

class SurvivalGuideCore {
public:
    // Parses the compiled-in document afresh; nothing is cached. FormatError,
    // TypeError (a missing or mistyped field) or ArgumentError (an unknown
    // theme) with the reason; no partial guide exists.
    static SurvivalGuideCore parse();
    static SurvivalGuideCore bundled() { return parse(); }
    // The same reading of any document text (UTF-8 JSON).
    static SurvivalGuideCore parseDocument(std::string_view document);

    const SurvivalGuideCatalogue& catalogue() const { return m_catalogue; }
    const std::map<QString, SurvivalGuideTheme>& themes() const { return m_themes; }
    const std::set<QString>& medical() const { return m_medical; }

private:
    SurvivalGuideCore(SurvivalGuideCatalogue catalogue, std::map<QString, SurvivalGuideTheme> themes,
                      std::set<QString> medical);

    SurvivalGuideCatalogue m_catalogue;
    std::map<QString, SurvivalGuideTheme> m_themes;
    std::set<QString> m_medical;
};

}  // namespace ulvox

template <>
struct std::hash<ulvox::SurvivalGuideDate> {
    std::size_t operator()(const ulvox::SurvivalGuideDate& date) const noexcept;
};
