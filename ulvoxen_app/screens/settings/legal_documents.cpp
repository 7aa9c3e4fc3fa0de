#include "ulvoxen_app/screens/settings/legal_documents.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QRegularExpression>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/l10n/rules/fixed_names.h"

namespace ulvox {

namespace {

[[noreturn]] void refuse(const QString& where) {
    throw FormatError("Legal documents unreadable: " + where.toStdString());
}

QJsonObject objectAt(const QJsonObject& parent, const QString& key, const QString& where) {
    const QJsonValue value = parent.value(key);
    if (!value.isObject()) refuse(where);
    return value.toObject();
}

QString textAt(const QJsonObject& parent, const QString& key, const QString& where) {
    const QJsonValue value = parent.value(key);
    if (!value.isString()) refuse(where);
    return value.toString();
}

QJsonArray arrayAt(const QJsonObject& parent, const QString& key, const QString& where) {
    const QJsonValue value = parent.value(key);
    if (!value.isArray()) refuse(where);
    return value.toArray();
}

QString indexed(const QString& where, qsizetype index) {
    return where + u'[' + QString::number(index) + u']';
}

LegalSection readSection(const QJsonValue& value, const QString& where) {
    if (!value.isObject()) refuse(where);
    const QJsonObject object = value.toObject();
    LegalSection section;
    section.title = textAt(object, u"title"_qs, where + u".title"_qs);
    const QJsonArray paragraphs = arrayAt(object, u"paragraphs"_qs, where + u".paragraphs"_qs);
    for (qsizetype i = 0; i < paragraphs.size(); ++i) {
        if (!paragraphs.at(i).isString()) refuse(indexed(where + u".paragraphs"_qs, i));
        section.paragraphs.append(paragraphs.at(i).toString());
    }
    const QJsonArray links = arrayAt(object, u"links"_qs, where + u".links"_qs);
    for (qsizetype i = 0; i < links.size(); ++i) {
        const QString at = indexed(where + u".links"_qs, i);
        if (!links.at(i).isObject()) refuse(at);
        const QJsonObject link = links.at(i).toObject();
        section.links.push_back({textAt(link, u"label"_qs, at + u".label"_qs), textAt(link, u"url"_qs, at + u".url"_qs)});
    }
    return section;
}

}  // namespace

LegalDocuments LegalDocuments::parse(const QByteArray& json) {
    QJsonParseError error{};
    const QJsonDocument parsed = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !parsed.isObject()) refuse(u"not a JSON object"_qs);
    const QJsonObject top = parsed.object();
    LegalDocuments documents;
    for (const char* language : kLegalLanguages) {
        const QString code = QString::fromLatin1(language);
        const QJsonObject byKey = objectAt(top, code, code);
        for (const char* key : kLegalDocumentKeys) {
            const QString name = QString::fromLatin1(key);
            const QString where = code + u'.' + name;
            const QJsonObject object = objectAt(byKey, name, where);
            LegalDocument document;
            document.title = textAt(object, u"title"_qs, where + u".title"_qs);
            document.intro = textAt(object, u"intro"_qs, where + u".intro"_qs);
            const QJsonArray sections = arrayAt(object, u"sections"_qs, where + u".sections"_qs);
            for (qsizetype i = 0; i < sections.size(); ++i) {
                document.sections.push_back(readSection(sections.at(i), indexed(where + u".sections"_qs, i)));
            }
            documents.m_documents[code][name] = std::move(document);
        }
    }
    return documents;
}

const LegalDocument& LegalDocuments::document(const QString& language, const QString& key) const {
    const auto byLanguage = m_documents.find(language);
    if (byLanguage == m_documents.end()) throw ArgumentError("Unknown legal document language");
    const auto found = byLanguage->second.find(key);
    if (found == byLanguage->second.end()) throw ArgumentError("Unknown legal document");
    return found->second;
}

LegalLinkTarget legalLinkTarget(const QString& url) {
    static const QRegularExpression internal(u"^/(terms|privacy|legal)/$"_qs);
    const QRegularExpressionMatch match = internal.match(url);
    if (match.hasMatch()) return {match.captured(1)};
    return {QUrl(url, QUrl::StrictMode)};
}

QUrl legalWebsite(const QString& language, const QString& key) {
    QString base = QString::fromUtf8(l10n::kProjectWebsite.data(), static_cast<qsizetype>(l10n::kProjectWebsite.size()));
    if (!base.endsWith(u'/')) base += u'/';
    return QUrl(base + language + u'/' + key + u'/');
}

QString legalDefaultLanguage(const QString& localeLanguage) {
    return localeLanguage == u"fr" ? u"fr"_qs : u"en"_qs;
}

}  // namespace ulvox
