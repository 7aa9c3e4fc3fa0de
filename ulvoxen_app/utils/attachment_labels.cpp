/*
 * Turns byte counts into catalogue texts, choosing the unit by size and leaving the number's
 * spelling to formatDecimal. Both notices build on attachmentSizeLabel and then compare the
 * finished strings, because different counts can round to the same text. No state is kept between
 * calls.
 */
#include "ulvoxen_app/utils/attachment_labels.h"

#include <algorithm>

#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/number_format.h"

namespace ulvox {

namespace {

constexpr std::int64_t kSizeKibibyte = 1024;
constexpr std::int64_t kSizeMebibyte = 1024 * 1024;

}  // namespace

QString attachmentSizeLabel(std::int64_t bytes, const AppLocalizations& texts) {
    const std::string locale = texts.localeName().toStdString();
    if (bytes < kSizeKibibyte) return texts.fileSizeBytes(formatDecimal(locale, std::max<std::int64_t>(bytes, 0)));
    if (bytes < kSizeMebibyte) {
        // The cast keeps the fraction that integer division would drop: 1536 bytes gives 1.5, not
        // 1.
        return texts.fileSizeKilobytes(formatDecimal(locale, static_cast<double>(bytes) / kSizeKibibyte, 1));
    }
    return texts.fileSizeMegabytes(formatDecimal(locale, static_cast<double>(bytes) / kSizeMebibyte, 1));
}

QString attachmentFastLinkLabel(std::int64_t bytes, const AppLocalizations& texts) {
    QString size = attachmentSizeLabel(bytes, texts);
    const QString limit = attachmentSizeLabel(kBluetoothFileLimit, texts);
    // 262145 bytes is about 256.001 KiB and rounds to 256, the same text as the limit, so the
    // exact count is shown instead.
    if (bytes > kBluetoothFileLimit && size == limit) {
        size = texts.fileSizeBytes(formatDecimal(texts.localeName().toStdString(), bytes));
    }
    return texts.fileNeedsFastLink(size, limit);
}

QString attachmentSpaceLabel(std::int64_t neededBytes, std::int64_t freeBytes, const AppLocalizations& texts) {
    QString needed = attachmentSizeLabel(neededBytes, texts);
    QString available = attachmentSizeLabel(freeBytes, texts);
    // Both sides switch to bytes together, which keeps them comparable.
    if (neededBytes > freeBytes && needed == available) {
        const std::string locale = texts.localeName().toStdString();
        needed = texts.fileSizeBytes(formatDecimal(locale, neededBytes));
        available = texts.fileSizeBytes(formatDecimal(locale, std::max<std::int64_t>(freeBytes, 0)));
    }
    return texts.largeFileSpaceNeeded(needed, available);
}

}  // namespace ulvox
