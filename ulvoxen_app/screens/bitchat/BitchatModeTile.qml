// The Bitchat mode choice in the settings list: the switch and the nickname.
import QtQuick
import Ulvoxen.Bitchat

BitchatChoice {
    information: false
}
