// The read pass of the private Bitchat page, apart from Qt Quick: which
// lines of a row take part, and the test of one laid-out line against the
// viewport and the Bitchat occlusions.
#pragma once

#include <functional>

#include <QRectF>
#include <QString>
#include <QStringList>

#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/storage/sql/sql_value.h"

namespace ulvox {

// The read pass's test of one laid-out line: whether some character box of
// some word of `text`, as `caret` places it (the caret rectangle before each
// character, in the line item's coordinates), is inside `frame` once
// `toScreen` maps it, and `uncovered` says no Bitchat occlusion hides it.
// A word that wraps has boxes on both of its visual lines.
bool bitchatWordsPainted(const QString& text, const std::function<QRectF(int)>& caret,
                         const std::function<ScreenRect(const QRectF&)>& toScreen, const ScreenRect& frame,
                         const std::function<bool(const ScreenRect&)>& uncovered);

// The keys of a received text row's lines that take part in reading
// ("private-text-<sequence>-<line>", blank lines left out); none for an own
// row, a photo or a voice note.
QStringList bitchatReadLineKeys(const SqlRow& row);

}  // namespace ulvox
