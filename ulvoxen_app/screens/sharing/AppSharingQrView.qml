// A sharing QR code sized to the page: the viewport's height less 32, at
// most 320; the viewport is the finding page frame's when inside one, else
// the window.
import QtQuick
import QtQuick.Layouts
import Ulvoxen.Kit

PortableQrView {
    id: qr
    readonly property var viewport: KitLayout.viewportOf(qr)
    readonly property real viewportHeight: viewport !== undefined && viewport !== null && viewport.height !== undefined
        ? viewport.height : (qr.Window.window ? qr.Window.window.height : 352)
    Layout.fillWidth: true
    Layout.preferredHeight: Math.max(0, Math.min(320, viewportHeight - 32))
}
