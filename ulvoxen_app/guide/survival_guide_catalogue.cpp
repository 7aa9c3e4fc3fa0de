/*
 * Turns the JSON guide document into immutable, shared articles and the theme and medical lookups
 * keyed by article id. parseDocument drives the work: for each entry the read helpers check the
 * JSON types, the require helpers check the content, and SurvivalGuideArticle::create verifies the
 * digest. SurvivalGuideCatalogue::build then checks the entries against each other. Every failure
 * is thrown and the core is constructed last, so a caller gets either a complete guide or an
 * exception.
 */
#include "ulvoxen_app/guide/survival_guide_catalogue.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDate>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/guide/survival_guide_document.h"
#include "ulvoxen_app/guide/survival_guide_text.h"

namespace ulvox {

namespace {

constexpr const char* kInvalidDate = "Invalid guide calendar date";
constexpr const char* kInvalidIdentifier = "Invalid guide identifier";
constexpr const char* kMissingText = "Missing guide text";
constexpr const char* kInvalidSourceUrl = "Invalid guide source URL";

std::string utf8(const QString& text) { return text.toStdString(); }

// Trims only a copy for the test: text with outer spaces passes and is stored unchanged, while
// text that trims to nothing is refused.
void requireText(const QString& text) {
    requireGuideUnicode(text);
    if (trimGuideWhiteSpace(text).isEmpty()) throw FormatError(kMissingText);
}

// Identifiers are map keys and are compared exactly, so outer white space is refused here instead
// of making two ids that look alike.
void requireIdentifier(const QString& text) {
    requireText(text);
    if (trimGuideWhiteSpace(text) != text) throw FormatError(kInvalidIdentifier);
}

void requireUrl(const QUrl& url) {
    requireGuideUnicode(url.toString());
    const QString scheme = url.scheme();
    // QUrl keeps the scheme in lower case, so comparing with lower-case names is enough. A
    // relative address has no scheme and fails here, as does one carrying a user name or password.
    if ((scheme != u"https" && scheme != u"http") || url.host().isEmpty() || !url.userInfo().isEmpty())
        throw FormatError(kInvalidSourceUrl);
}

// Strict mode reports malformed input that QUrl's default tolerant mode would try to repair. Only
// the syntax is judged here; scheme and host are left to requireUrl.
QUrl parseUrl(const QString& text) {
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()) throw FormatError("Invalid guide address: " + utf8(url.errorString()));
    return url;
}

// Reads of required fields: a missing or mistyped one is a type error.
QString readText(const QJsonObject& object, const char* key) {
    // A missing key yields an undefined value, so one type test covers both cases. Without it
    // toString() would quietly return an empty text.
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isString()) throw TypeError(std::string("Guide field \"") + key + "\" must be a text");
    return value.toString();
}

bool readBool(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    // toBool() falls back to false, so without this test an entry lacking "medical" would silently
    // count as not medical.
    if (!value.isBool()) throw TypeError(std::string("Guide field \"") + key + "\" must be a boolean");
    return value.toBool();
}

QJsonObject readObject(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isObject()) throw TypeError(std::string("Guide field \"") + key + "\" must be an object");
    return value.toObject();
}

SurvivalGuideTheme readTheme(const QJsonObject& entry) {
    const QString name = readText(entry, "theme");
    if (name == u"care") return SurvivalGuideTheme::care;
    if (name == u"supplies") return SurvivalGuideTheme::supplies;
    if (name == u"hazards") return SurvivalGuideTheme::hazards;
    throw ArgumentError("Unknown guide theme: " + utf8(name));
}

std::shared_ptr<const SurvivalGuideSource> readSource(const QJsonObject& entry, const QString& id,
                                                      const QString& language) {
    const QJsonObject object = readObject(entry, "source");
    SurvivalGuideSource source;
    // The source id is derived, not read: entry "water" gets "water-source". Two entries with the
    // same id therefore also collide on their source id.
    source.id = id + QStringLiteral("-source");
    source.language = language;
    source.title = readText(object, "title");
    source.publisher = readText(object, "publisher");
    source.edition = readText(object, "edition");
    source.url = parseUrl(readText(object, "url"));
    // Optional field: absent or null leaves it unset, a text must be a valid date, and any other
    // type is an error.
    const QJsonValue published = object.value(QLatin1String("published"));
    if (published.isString()) {
        source.published = SurvivalGuideDate::parse(published.toString());
    } else if (!published.isNull() && !published.isUndefined()) {
        throw FormatError("Invalid guide publication date");
    }
    source.reviewed = SurvivalGuideDate::parse(readText(object, "reviewed"));
    // The suffix hides an empty id or a trailing space in it; those are caught later, when create
    // checks the article id itself.
    requireIdentifier(source.id);
    requireText(source.title);
    requireText(source.publisher);
    requireIdentifier(source.language);
    requireText(source.edition);
    requireUrl(source.url);
    return std::make_shared<const SurvivalGuideSource>(std::move(source));
}

SurvivalGuideLicense readLicense(const QJsonObject& entry) {
    const QJsonObject object = readObject(entry, "license");
    SurvivalGuideLicense license;
    license.name = readText(object, "name");
    license.notice = readText(object, "notice");
    license.attribution = readText(object, "attribution");
    const QJsonValue terms = object.value(QLatin1String("terms"));
    if (terms.isString()) {
        license.terms = parseUrl(terms.toString());
    } else if (!terms.isNull() && !terms.isUndefined()) {
        throw FormatError("Invalid guide license URL");
    }
    requireText(license.name);
    requireText(license.notice);
    requireText(license.attribution);
    // The terms address is optional, but once given it must meet the same rules as a source
    // address.
    if (license.terms) requireUrl(*license.terms);
    return license;
}

bool isLowerHexDigest(const QString& text) {
    // SHA-256 gives 32 bytes, each written as two hexadecimal digits.
    if (text.size() != 64) return false;
    for (const QChar c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
    }
    return true;
}

}  // namespace

SurvivalGuideDate SurvivalGuideDate::parse(const QString& text) {
    // Accepts ASCII digits only, so signs, spaces and digits of other scripts fail. "2024" builds
    // up as 2, 20, 202, 2024.
    const auto digitsAt = [&](qsizetype from, qsizetype count) {
        int value = 0;
        for (qsizetype i = from; i < from + count; ++i) {
            const QChar c = text.at(i);
            if (c < u'0' || c > u'9') throw FormatError(kInvalidDate);
            value = value * 10 + (c.unicode() - u'0');
        }
        return value;
    };
    // The length test must come first: it keeps at(4), at(7) and the later digit reads within the
    // text.
    if (text.size() != 10 || text.at(4) != u'-' || text.at(7) != u'-') throw FormatError(kInvalidDate);
    const SurvivalGuideDate date{digitsAt(0, 4), digitsAt(5, 2), digitsAt(8, 2)};
    // The shape alone admits days that do not exist: "2023-02-29" gives 2023, 2, 29, which QDate
    // refuses.
    if (date.year == 0 || !QDate::isValid(date.year, date.month, date.day)) throw FormatError(kInvalidDate);
    return date;
}

// Zero padding keeps the form that parse accepts: year 7, month 3, day 1 gives "0007-03-01".
QString SurvivalGuideDate::toString() const {
    return QStringLiteral("%1-%2-%3")
        .arg(year, 4, 10, QLatin1Char('0'))
        .arg(month, 2, 10, QLatin1Char('0'))
        .arg(day, 2, 10, QLatin1Char('0'));
}

std::shared_ptr<const SurvivalGuideArticle> SurvivalGuideArticle::create(SurvivalGuideArticle article) {
    requireIdentifier(article.id);
    requireText(article.title);
    requireIdentifier(article.language);
    requireText(article.text);
    // The digest covers the text exactly as stored, without trimming, so changing even one space
    // or line break requires a new sha256 in the document.
    const QByteArray digest =
        QCryptographicHash::hash(article.text.toUtf8(), QCryptographicHash::Sha256).toHex();
    if (!isLowerHexDigest(article.sha256) || article.sha256 != QString::fromLatin1(digest))
        throw FormatError("Guide article digest mismatch");
    return std::make_shared<const SurvivalGuideArticle>(std::move(article));
}

// Registers all sources before looking at the articles, since each article's source is looked up
// among them.
SurvivalGuideCatalogue SurvivalGuideCatalogue::build(
    std::vector<SurvivalGuideArticlePtr> articles,
    const std::vector<std::shared_ptr<const SurvivalGuideSource>>& sources) {
    std::map<QString, std::shared_ptr<const SurvivalGuideSource>> sourcesById;
    for (const auto& source : sources) {
        if (!sourcesById.emplace(source->id, source).second) throw FormatError("Duplicate guide source");
    }
    SurvivalGuideCatalogue catalogue;
    for (const auto& article : articles) {
        if (!catalogue.m_byId.emplace(article->id, article).second) throw FormatError("Duplicate guide article");
        const auto found = article->source ? sourcesById.find(article->source->id) : sourcesById.end();
        // Compares pointers, not contents: an equal copy of the registered source is refused. An
        // article with a null source also ends here, through the end iterator.
        if (found == sourcesById.end() || found->second != article->source)
            throw FormatError("Missing original guide source");
    }
    // Moved only after the loop has read the vector; the list and the id map then share the same
    // article objects.
    catalogue.m_articles = std::move(articles);
    return catalogue;
}

std::vector<SurvivalGuideArticlePtr> SurvivalGuideCatalogue::inLanguage(const QString& language) const {
    std::vector<SurvivalGuideArticlePtr> result;
    for (const auto& article : m_articles) {
        if (article->language == language) result.push_back(article);
    }
    return result;
}

SurvivalGuideCore::SurvivalGuideCore(SurvivalGuideCatalogue catalogue, std::map<QString, SurvivalGuideTheme> themes,
                                     std::set<QString> medical)
    : m_catalogue(std::move(catalogue)), m_themes(std::move(themes)), m_medical(std::move(medical)) {}

SurvivalGuideCore SurvivalGuideCore::parse() { return parseDocument(survivalGuideDocument()); }

SurvivalGuideCore SurvivalGuideCore::parseDocument(std::string_view document) {
    QJsonParseError error;
    // fromRawData does not copy, so the document's bytes must stay valid while they are parsed.
    const QJsonDocument json = QJsonDocument::fromJson(
        QByteArray::fromRawData(document.data(), static_cast<qsizetype>(document.size())), &error);
    if (error.error != QJsonParseError::NoError) throw FormatError("Invalid guide document: " + utf8(error.errorString()));
    if (!json.isObject()) throw TypeError("Guide document must be an object");
    const QJsonObject top = json.object();
    const QJsonValue version = top.value(QLatin1String("version"));
    // JSON numbers are read as doubles, so 1 and 1.0 both pass, while a missing version or the
    // text "1" fails.
    if (!version.isDouble() || version.toDouble() != 1.0) throw FormatError("Unsupported bundled guide");
    const QJsonValue entries = top.value(QLatin1String("entries"));
    if (!entries.isArray()) throw TypeError("Guide field \"entries\" must be an array");

    std::vector<SurvivalGuideArticlePtr> articles;
    std::vector<std::shared_ptr<const SurvivalGuideSource>> sources;
    std::map<QString, SurvivalGuideTheme> themes;
    std::set<QString> medical;
    for (const QJsonValue& value : entries.toArray()) {
        if (!value.isObject()) throw TypeError("Guide entry must be an object");
        const QJsonObject entry = value.toObject();
        const QString id = readText(entry, "id");
        const QString language = readText(entry, "language");
        if (language != u"fr" && language != u"en") throw FormatError("Unsupported bundled guide language");
        auto source = readSource(entry, id, language);
        SurvivalGuideArticle article;
        article.license = readLicense(entry);
        article.id = id;
        article.language = language;
        article.title = readText(entry, "title");
        article.text = readText(entry, "text");
        article.sha256 = readText(entry, "sha256");
        article.editorialSummary = readBool(entry, "editorialSummary");
        // The article and the sources list must hold the same object, because build compares the
        // pointers; hence the copy here and the move only afterwards.
        article.source = source;
        articles.push_back(SurvivalGuideArticle::create(std::move(article)));
        sources.push_back(std::move(source));
        // A repeated id would overwrite the earlier theme, but build then throws "Duplicate guide
        // source", so the overwritten map never reaches a caller.
        themes[id] = readTheme(entry);
        if (readBool(entry, "medical")) medical.insert(id);
    }
    return SurvivalGuideCore(SurvivalGuideCatalogue::build(std::move(articles), sources), std::move(themes),
                             std::move(medical));
}

}  // namespace ulvox

// Mixes in the same three fields that operator== compares, so equal dates hash alike. The shifts
// make the result depend on order, which helps to tell 2024-01-02 from 2024-02-01. Unsigned
// arithmetic wraps on overflow, which is well defined.
std::size_t std::hash<ulvox::SurvivalGuideDate>::operator()(const ulvox::SurvivalGuideDate& date) const noexcept {
    std::size_t seed = std::hash<int>{}(date.year);
    for (const int part : {date.month, date.day})
        seed ^= std::hash<int>{}(part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
}
