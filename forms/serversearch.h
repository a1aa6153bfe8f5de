#pragma once

#include <QByteArray>
#include <QList>

#include "net/discovery.h"
#include "net/protocol.h"

class QTcpSocket;
class QTimer;
class QWidget;

namespace corvessa {

class UserDialogs;

struct SearchSettings {
    quint16 port = ServerPort;
    // How long one computer is given to accept.
    int probeMs = 2000;
};

// Fills `list` with the computers of the network while the scan notice is
// shown. The scan blocks: no events are dispatched while it runs.
void GetServerList(QList<QByteArray>& list, const NetworkBrowser& browser, QWidget* parent = nullptr);

// Tries the computers of the network one after the other on `socket` and
// returns the first that accepted ("" when none did, the list was empty or
// the search was cancelled). The socket stays connected to that computer,
// so whatever its connected handler sends reaches it. `timer` bounds each
// probe; its timeout ends the wait. While a probe waits, events flow.
QByteArray SearchServer(QTcpSocket& socket, QTimer& timer, const NetworkBrowser& browser, UserDialogs& dialogs,
    QWidget* parent = nullptr, const SearchSettings& settings = SearchSettings());

} // namespace corvessa
