// The erase-and-start-over confirmation of a birth date that cannot be
// corrected in place.
import QtQuick
import Ulvoxen.Kit
import Ulvoxen.Onboarding

LocalDataResetDialog {
    objectName: "birthDateResetDialog"
    confirmKey: "confirm-birth-date-reset"
    controller: BirthDateResetController {}
}
