/*
 * Builds a message by walking its pieces and appending each to one string. formatMessage is the
 * entry point, and appendPieces calls itself for the chosen form of a plural, with the same
 * context, so argument indices inside a form still refer to the whole message.
 */
#include "ulvoxen_app/l10n/message_format.h"

#include "ulvoxen_app/l10n/number_format.h"

namespace ulvox::l10n {

namespace {

// Borrows the table and the arguments for a single formatMessage call, so it must not be kept
// beyond that call.
struct FormatContext {
    const LocaleTable& table;
    const MessageArgument* arguments;
    std::size_t argumentCount;

    const MessageArgument& argument(std::uint8_t index) const {
        // The generator emits only indices of the message's own arguments.
        Q_ASSERT(index < argumentCount);
        return arguments[index];
    }
};

void appendPieces(QString& out, const FormatContext& context, MessagePieces pieces) {
    for (const MessagePiece& piece : pieces) {
        switch (piece.kind) {
            case PieceKind::literal:
                out.append(QStringView(piece.literal.data(), static_cast<qsizetype>(piece.literal.size())));
                break;
            case PieceKind::text: out.append(context.argument(piece.argument).text); break;
            case PieceKind::plainNumber: appendPlainDigits(out, context.argument(piece.argument).number); break;
            case PieceKind::decimalNumber:
                appendDecimal(out, NumberSymbols::forLocaleIndex(context.table.localeIndex),
                              context.argument(piece.argument).number);
                break;
            case PieceKind::plural: {
                const PluralBlock& block = *piece.plural;
                const std::int64_t count = context.argument(piece.argument).number;
                // The range test comes first because it keeps the shift within bounds. With
                // exactCounts 0b010, a count of 1 gives 1 << 1 = 2 and the exact form is used; a
                // count of 5 goes to the plural rule.
                const bool exact = count >= 0 && count <= 2 && (block.exactCounts & (1u << count)) != 0;
                const PluralCategory form =
                    exact ? PluralCategory::other
                          : choosePluralForm(PluralRule::forLocaleIndex(context.table.localeIndex), count,
                                             block.supplied);
                for (const PluralFormPieces& candidate : block.forms) {
                    // An exact form is found by its count alone. Otherwise exact forms are passed
                    // over, since they carry a category too and could be taken for that category's
                    // form.
                    if (exact ? candidate.exactCount == count
                              : candidate.exactCount == kNoExactCount && candidate.category == form) {
                        appendPieces(out, context, candidate.pieces);
                        break;
                    }
                }
                break;
            }
        }
    }
}

}  // namespace

// Text arguments are views, so their strings must live until this returns. A purely literal
// message is returned without copying, so the catalogue text must outlive the result.
QString formatMessage(const LocaleTable& table, MessagePieces pieces,
                      std::initializer_list<MessageArgument> arguments) {
    // A message that inserts none of its arguments is a fixed text.
    if (pieces.size() == 1 && pieces.front().kind == PieceKind::literal) return staticText(pieces.front().literal);
    QString out;
    out.reserve(64);
    appendPieces(out, FormatContext{table, arguments.begin(), arguments.size()}, pieces);
    return out;
}

}  // namespace ulvox::l10n
