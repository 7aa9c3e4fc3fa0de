// The consent button of a conversation request: a filled button whose label
// a small progress mark precedes while its answer runs; disabled meanwhile.
// `expanded` takes the full width; otherwise at most 400 wide.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

KitButton {
    id: consent
    property bool expanded: false
    // Runs the answer; busy while the request is.
    property bool running: false
    variant: "filled"
    busy: running
    enabled: !running
    Layout.fillWidth: expanded
    Layout.maximumWidth: expanded ? -1 : 400
    Layout.minimumWidth: expanded ? -1 : 48
    Layout.minimumHeight: 48
}
