// The Bitchat mode choice above the conversation list: what Bitchat is, with
// "Okay" and "Turn off", until the information is acknowledged.
import QtQuick
import Ulvoxen.Bitchat

BitchatChoice {
    information: true
}
