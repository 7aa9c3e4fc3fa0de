// The application's legal documents (terms of use, privacy policy, legal
// notice) in French and English, as the asset "assets/legal/documents.json"
// holds them, and where a link inside them leads. Every field is required:
// an asset that lacks a language, a document or a field of one is refused
// whole, naming what is missing, rather than shown in part.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace ulvox {

// The page that shows them, opened from the settings, the privacy dialog and
// the community rules with its "initialDocument".
inline constexpr const char* kLegalDocumentsPageUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Settings/LegalDocumentsPage.qml";
inline constexpr const char* kLegalDocumentsAsset = "assets/legal/documents.json";
inline constexpr std::array<const char*, 3> kLegalDocumentKeys{"terms", "privacy", "legal"};
inline constexpr std::array<const char*, 2> kLegalLanguages{"fr", "en"};

struct LegalLink {
    QString label;
    QString url;
};

struct LegalSection {
    QString title;
    QStringList paragraphs;
    std::vector<LegalLink> links;
};

struct LegalDocument {
    QString title;
    QString intro;
    std::vector<LegalSection> sections;
};

class LegalDocuments {
public:
    // FormatError "Legal documents unreadable: <where>" naming the first
    // missing or mistyped field, such as "en.privacy.sections[1].title".
    static LegalDocuments parse(const QByteArray& json);

    // The document of a language and key; both are always present.
    const LegalDocument& document(const QString& language, const QString& key) const;

private:
    std::map<QString, std::map<QString, LegalDocument>> m_documents;
};

// A link inside a document: another document of the page (exactly "/",
// its key and "/"), or an address to hand to the system.
struct LegalLinkTarget {
    std::variant<QString, QUrl> target;
    bool internal() const { return std::holds_alternative<QString>(target); }
};
LegalLinkTarget legalLinkTarget(const QString& url);

// The publisher's page of a document in a language: the project's web site
// followed by the language, "/", the document key and "/".
QUrl legalWebsite(const QString& language, const QString& key);

// The language shown before the user picks one: French for a French
// locale, English for every other.
QString legalDefaultLanguage(const QString& localeLanguage);

}  // namespace ulvox
