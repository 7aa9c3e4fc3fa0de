/*
 * Converts contact details into labelled rows for QML and maps field keys to names and back.
 * contactCardFields builds the ordered list without blanks, and contactCardFieldRows turns it into
 * variant maps, optionally narrowed to a selection. The key name written into a row can be given
 * back to contactDetailFieldOfName to recover the enum value.
 */
#include "ulvoxen_app/screens/bubbles/contact_card_fields.h"

#include <QStringList>
#include <QVariantMap>

#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {
namespace {

// Puts one value on each line: "12" and "34" become "12\n34". An empty list gives an empty string,
// which makes contactCardFields drop the field.
QString cardJoined(const std::vector<std::string>& values) {
    QStringList lines;
    for (const auto& value : values) lines.push_back(QString::fromStdString(value));
    return lines.join(QLatin1Char('\n'));
}

}  // namespace

QString contactDetailFieldName(ContactDetailField field) {
    switch (field) {
    case ContactDetailField::displayName: return QStringLiteral("displayName");
    case ContactDetailField::givenName: return QStringLiteral("givenName");
    case ContactDetailField::familyName: return QStringLiteral("familyName");
    case ContactDetailField::phone: return QStringLiteral("phone");
    case ContactDetailField::email: return QStringLiteral("email");
    case ContactDetailField::organization: return QStringLiteral("organization");
    case ContactDetailField::note: return QStringLiteral("note");
    }
    // Reached only for a value outside the listed enumerators; the result is a null string.
    return {};
}

// Searches by comparing with contactDetailFieldName, so the spelling lives in one place. A new
// enumerator must be added to this list too, or its name will resolve to nothing.
std::optional<ContactDetailField> contactDetailFieldOfName(const QString& name) {
    for (auto field : {ContactDetailField::displayName, ContactDetailField::givenName, ContactDetailField::familyName,
                       ContactDetailField::phone, ContactDetailField::email, ContactDetailField::organization,
                       ContactDetailField::note}) {
        if (contactDetailFieldName(field) == name) return field;
    }
    return std::nullopt;
}

std::vector<ContactCardField> contactCardFields(const AppLocalizations& texts, const ContactDetails& details) {
    // This order is the display order. The trailing true on phones and e-mails sets leftToRight;
    // the others keep the default false.
    std::vector<ContactCardField> all{
        {ContactDetailField::displayName, texts.contactDetailsDisplayName(), QString::fromStdString(details.displayName())},
        {ContactDetailField::givenName, texts.contactDetailsGivenName(), QString::fromStdString(details.givenName())},
        {ContactDetailField::familyName, texts.contactDetailsFamilyName(), QString::fromStdString(details.familyName())},
        {ContactDetailField::phone, texts.contactCardPhones(), cardJoined(details.phones()), true},
        {ContactDetailField::email, texts.contactCardEmails(), cardJoined(details.emails()), true},
        {ContactDetailField::organization, texts.contactDetailsOrganization(),
         QString::fromStdString(details.organization())},
        {ContactDetailField::note, texts.note(), QString::fromStdString(details.note())},
    };
    std::vector<ContactCardField> filled;
    // Taken by non-const reference so the strings can be moved out; all is not used afterwards.
    // Details with a display name and two phones give two entries, the phones sharing one.
    for (auto& field : all) {
        if (!field.value.isEmpty()) filled.push_back(std::move(field));
    }
    return filled;
}

QVariantList contactCardFieldRows(const std::vector<ContactCardField>& fields, const std::set<ContactDetailField>* only) {
    QVariantList rows;
    for (const auto& field : fields) {
        // A null only lets every field through, while an empty set lets none through.
        if (only && !only->contains(field.key)) continue;
        rows.push_back(QVariantMap{{QStringLiteral("key"), contactDetailFieldName(field.key)},
                                   {QStringLiteral("label"), field.label},
                                   {QStringLiteral("value"), field.value},
                                   {QStringLiteral("leftToRight"), field.leftToRight}});
    }
    return rows;
}

}  // namespace ulvox
