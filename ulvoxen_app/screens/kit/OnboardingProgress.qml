// The step header of the first-run screens ("Step 1 of 4"): a centred heading
// with 24 below it. The controller gives the text.
import QtQuick
import Ulvoxen.Kit
import QtQuick.Controls

Label {
    id: header
    horizontalAlignment: Text.AlignHCenter
    font.pixelSize: Math.round(14 * AppTheme.textScale)
    font.weight: Font.Medium
    color: AppTheme.onSurfaceVariant
    wrapMode: Text.Wrap
    bottomPadding: 24
    Accessible.role: Accessible.Heading
    Accessible.name: text
}
