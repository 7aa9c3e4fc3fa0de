// The read pass of the private Bitchat page: 256 received texts of 10 lines
// each, all on screen, each row asked whether a word of it is painted and
// not covered (the row's line keys, the line found by its key, its
// characters' caret boxes mapped to the screen, clipped to the viewport and
// given to AppUi's occlusion test, as the page does), against laying out
// the same 2,560 lines once with QTextLayout at the lines' width and font,
// in the same run. Counters from bound_ratio.h: ratio is the bound's time
// over the pass's, 1 when a pass costs one layout of what it reads.
//
// Qt Quick stays out of the benchmarks (the include check): the lines are
// QTextLayouts laid out untimed, standing in for the page's TextEdits, and
// their carets for positionToRectangle. The page's search of its item tree
// for each key is not in the figure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include <QFont>
#include <QGuiApplication>
#include <QHash>
#include <QTextLayout>

#include "bound_ratio.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/bitchat/bitchat_private_reading.h"
#include "ulvoxen_app/storage/sql/sql_value.h"

namespace ulvox::bitchat_private_read_pass_bench {
namespace {

constexpr int kRows = 256;
constexpr int kLines = 10;
constexpr int kWidth = 320;
constexpr int kPixelSize = 16;

QString lineText(int row, int line) {
    return QStringLiteral("Row %1 line %2: the water point at the north gate opens at nine").arg(row).arg(line);
}

// One line as the page lays it out, at its place in the conversation.
struct LaidLine {
    QString text;
    std::unique_ptr<QTextLayout> layout;
    double top = 0;

    QRectF caret(int position) const {
        const QTextLine line = layout->lineForTextPosition(std::min<int>(position, static_cast<int>(text.size())));
        if (!line.isValid()) return {};
        const double x = line.cursorToX(position);
        return QRectF(x, line.y(), 1, line.height());
    }
};

struct Bed {
    Bed() {
        font.setPixelSize(kPixelSize);
        static const auto names = std::make_shared<const SqlColumnNames>(
            std::vector<std::string>{"sequence", "message_id", "outgoing", "body", "state", "message_type"});
        double top = 0;
        for (int row = 1; row <= kRows; ++row) {
            QStringList lines;
            for (int line = 0; line < kLines; ++line) {
                const QString text = lineText(row, line);
                lines.append(text);
                texts.append(text);
                auto laid = std::make_unique<LaidLine>();
                laid->text = text;
                laid->layout = layOutLine(text);
                laid->top = top;
                top += laid->layout->boundingRect().height();
                laidLines.insert(QStringLiteral("private-text-%1-%2").arg(row).arg(line), laid.get());
                owned.push_back(std::move(laid));
            }
            top += 12;
            rows.emplace_back(names, std::vector<SqlValue>{SqlValue(std::int64_t{row}),
                                                           SqlValue("m" + std::to_string(row)),
                                                           SqlValue(std::int64_t{0}),
                                                           SqlValue(lines.join(QLatin1Char('\n')).toStdString()),
                                                           SqlValue(std::int64_t{2}), SqlValue(std::int64_t{0})});
        }
        // All of it on screen.
        frame = ScreenRect{0, 0, 480, top + 32};
    }

    std::unique_ptr<QTextLayout> layOutLine(const QString& text) const {
        auto layout = std::make_unique<QTextLayout>(text, font);
        layout->beginLayout();
        double y = 0;
        for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
            line.setLineWidth(kWidth);
            line.setPosition(QPointF(0, y));
            y += line.height();
        }
        layout->endLayout();
        return layout;
    }

    // One read pass: every row asked until one of its lines is painted.
    int pass() {
        int read = 0;
        for (const SqlRow& row : rows) {
            for (const QString& key : bitchatReadLineKeys(row)) {
                const LaidLine* line = laidLines.value(key);
                if (line == nullptr) continue;
                const double top = line->top;
                const bool painted = bitchatWordsPainted(
                    line->text, [line](int at) { return line->caret(at); },
                    [top](const QRectF& box) {
                        return ScreenRect{box.left() + 16, box.top() + top, box.right() + 16, box.bottom() + top};
                    },
                    frame, [this](const ScreenRect& shown) { return ui.isBitchatTextUncovered(shown); });
                if (painted) {
                    ++read;
                    break;
                }
            }
        }
        if (read != kRows) throw std::runtime_error("a row was not painted");
        return read;
    }

    // The bound: the same lines laid out once.
    double layOut() const {
        double height = 0;
        for (const QString& text : texts) height += layOutLine(text)->boundingRect().height();
        return height;
    }

    QFont font;
    AppUi ui;
    std::vector<SqlRow> rows;
    QStringList texts;
    std::vector<std::unique_ptr<LaidLine>> owned;
    QHash<QString, const LaidLine*> laidLines;
    ScreenRect frame;
};

void BM_ReadPassOverVisibleRows(benchmark::State& state) {
    Bed bed;
    bench::runAgainstBound(
        state, [&] { benchmark::DoNotOptimize(bed.pass()); }, [&] { benchmark::DoNotOptimize(bed.layOut()); });
}
BENCHMARK(BM_ReadPassOverVisibleRows)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ulvox::bitchat_private_read_pass_bench

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
