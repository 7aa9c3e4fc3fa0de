/*
 * Turns one message text into a flat list of literal, argument and plural pieces. A single cursor
 * moves forward through the text: parsePieces reads a run of text and hands a plural choice to
 * parseForms, which calls parsePieces again for the text of each form. That recursion goes one
 * level deep, because a choice inside a form is refused. The first problem throws TemplateError,
 * so a caller gets a whole template or none. The two functions at the end list the plural pieces
 * of a parsed template.
 */
#include "ulvoxen_app/l10n/generator/template_parser.h"

#include <set>
#include <string>
#include <utility>

namespace ulvox::l10n::gen {

namespace {

// Plain ASCII ranges keep the result independent of the C locale; a byte of a multi-byte character
// ends a name.
bool isIdentifierStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isIdentifierPart(char c) { return isIdentifierStart(c) || (c >= '0' && c <= '9'); }

class Parser {
public:
    Parser(std::string_view text, const std::vector<Argument>& arguments) : m_text(text), m_arguments(arguments) {}

    // With insideForm false, a stray "}" throws, so a normal return means the whole text was
    // consumed. An empty text gives an empty template.
    Template parseAll() {
        Template pieces = parsePieces(false);
        return pieces;
    }

private:
    [[noreturn]] void fail(const std::string& message) const { throw TemplateError(message); }

    // The offset counts bytes from 0, not characters, so accented letters before the brace move it
    // by more than one each.
    [[noreturn]] void failBrace(char brace, std::size_t at) const {
        fail(std::string("a literal \"") + brace + "\" at offset " + std::to_string(at) +
             ": braces only mark arguments and plural choices");
    }

    bool atEnd() const { return m_at >= m_text.size(); }
    // Call only when atEnd() is false: the index is not checked.
    char peek() const { return m_text[m_at]; }

    void skipSpaces() {
        while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n')) ++m_at;
    }

    // Returns an empty string and leaves the cursor in place when no name starts here; callers
    // turn that into their own error.
    std::string identifier() {
        const std::size_t start = m_at;
        if (atEnd() || !isIdentifierStart(peek())) return {};
        while (!atEnd() && isIdentifierPart(peek())) ++m_at;
        return std::string(m_text.substr(start, m_at - start));
    }

    // Pieces store this position rather than the name, so a template is only meaningful with the
    // argument list, in the same order, that it was parsed with.
    std::size_t argumentIndex(const std::string& name) const {
        for (std::size_t i = 0; i < m_arguments.size(); ++i) {
            if (m_arguments[i].name == name) return i;
        }
        if (m_arguments.empty()) fail("\"{" + name + "}\" in a text that takes no arguments");
        fail("\"{" + name + "}\" is not an argument of this message");
    }

    // Pieces up to the end of the text, or up to the "}" that closes a plural form.
    Template parsePieces(bool insideForm) {
        Template pieces;
        std::string literal;
        // Must run before a non-literal piece is added, or the text would land after it. "Hi
        // {name}!" becomes the literal "Hi ", the argument, then the literal "!".
        auto flushLiteral = [&] {
            if (literal.empty()) return;
            pieces.push_back({TemplatePiece::Kind::literal, std::move(literal), 0, nullptr});
            literal.clear();
        };
        while (!atEnd()) {
            const char c = peek();
            if (c == '}') {
                if (!insideForm) failBrace('}', m_at);
                // The brace is left unread, so parseForms can tell a closed form from a text that
                // ended early.
                break;
            }
            if (c != '{') {
                literal.push_back(c);
                ++m_at;
                continue;
            }
            // Kept so that an error found further on still points at the brace that opened the
            // argument.
            const std::size_t braceAt = m_at++;
            skipSpaces();
            const std::string name = identifier();
            if (name.empty()) failBrace('{', braceAt);
            skipSpaces();
            if (atEnd()) failBrace('{', braceAt);
            if (peek() == '}') {
                ++m_at;
                flushLiteral();
                pieces.push_back({TemplatePiece::Kind::argument, {}, argumentIndex(name), nullptr});
                continue;
            }
            if (peek() != ',') failBrace('{', braceAt);
            ++m_at;
            skipSpaces();
            const std::string kind = identifier();
            if (kind != "plural") {
                fail("\"{" + name + ", " + kind + ", ...}\": only plural choices are supported");
            }
            // Keeps plural pieces at the top level, which lets pluralSelectors and pluralChoices
            // skip looking inside forms.
            if (insideForm) fail("a plural choice inside a plural form");
            const std::size_t selector = argumentIndex(name);
            if (m_arguments[selector].type != ArgumentType::integer) {
                fail("the plural choice selects by \"" + name + "\", which is not a whole number");
            }
            skipSpaces();
            if (atEnd() || peek() != ',') failBrace('{', braceAt);
            ++m_at;
            flushLiteral();
            pieces.push_back({TemplatePiece::Kind::plural, {}, selector, parseForms(braceAt)});
        }
        flushLiteral();
        return pieces;
    }

    // Starts after the second comma and consumes the "}" that closes the whole choice; braceAt
    // serves only the error for a missing one.
    std::shared_ptr<const PluralChoice> parseForms(std::size_t braceAt) {
        auto choice = std::make_shared<PluralChoice>();
        std::set<std::string> seen;
        while (true) {
            skipSpaces();
            if (atEnd()) failBrace('{', braceAt);
            if (peek() == '}') {
                ++m_at;
                break;
            }
            const std::size_t formAt = m_at;
            PluralForm form;
            std::string name;
            if (peek() == '=') {
                ++m_at;
                // The digits are compared as written, so "=01" and "=10" are refused, as is "="
                // with no digit.
                name = "=" + digits();
                if (name != "=0" && name != "=1" && name != "=2") {
                    fail("unknown exact form \"" + name + "\" (the exact forms are =0, =1 and =2)");
                }
                // The check above leaves one digit, so "=2" gives '2' - '0' = 2.
                form.exactCount = name[1] - '0';
            } else {
                name = identifier();
                if (name.empty()) failBrace(peek(), formAt);
                const auto category = parsePluralCategory(name);
                if (!category) {
                    fail("unknown plural form \"" + name + "\" (the forms are zero, one, two, few, many and other)");
                }
                form.category = *category;
            }
            if (!seen.insert(name).second) fail("the plural form \"" + name + "\" is given twice");
            skipSpaces();
            if (atEnd() || peek() != '{') fail("the plural form \"" + name + "\" has no text in braces");
            const std::size_t openAt = m_at++;
            form.pieces = parsePieces(true);
            if (atEnd()) failBrace('{', openAt);
            ++m_at;  // the "}" that closes the form
            choice->forms.push_back(std::move(form));
        }
        // An empty list of forms also ends up here, since the loop accepts an immediate "}".
        if (!seen.count("other")) fail("the plural choice has no \"other\" form");
        // The zero, one and two forms already take exactly 0, 1 and 2 first,
        // so an exact form beside its category form is a form no count
        // could tell apart.
        for (const auto& [exact, category] : {std::pair{"=0", "zero"}, {"=1", "one"}, {"=2", "two"}}) {
            if (seen.count(exact) && seen.count(category)) {
                fail(std::string("the forms \"") + exact + "\" and \"" + category + "\" both take the count " +
                     exact[1] + ": give one of them");
            }
        }
        return choice;
    }

    std::string digits() {
        const std::size_t start = m_at;
        while (!atEnd() && peek() >= '0' && peek() <= '9') ++m_at;
        return std::string(m_text.substr(start, m_at - start));
    }

    std::string_view m_text;
    // A reference, so the caller's list must outlive the parser; parseTemplate's parser lasts for
    // one expression.
    const std::vector<Argument>& m_arguments;
    std::size_t m_at = 0;
};

}  // namespace

Template parseTemplate(std::string_view text, const std::vector<Argument>& arguments) {
    return Parser(text, arguments).parseAll();
}

// One entry per choice in text order, so an argument that drives two choices appears twice. Entry
// i belongs to entry i of pluralChoices.
std::vector<std::size_t> pluralSelectors(const Template& pieces) {
    std::vector<std::size_t> selectors;
    for (const auto& piece : pieces) {
        if (piece.kind == TemplatePiece::Kind::plural) selectors.push_back(piece.argument);
    }
    return selectors;
}

// The pointers are borrowed from the pieces' shared pointers: keep the template alive while using
// them.
std::vector<const PluralChoice*> pluralChoices(const Template& pieces) {
    std::vector<const PluralChoice*> choices;
    for (const auto& piece : pieces) {
        if (piece.kind == TemplatePiece::Kind::plural) choices.push_back(piece.plural.get());
    }
    return choices;
}

}  // namespace ulvox::l10n::gen
