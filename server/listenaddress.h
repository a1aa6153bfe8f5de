#pragma once

#include <optional>

#include <QHostAddress>
#include <QString>

namespace corvessa::server {

struct ListenAddress {
    QHostAddress address;
    quint16 port = 0;
};

// "ADDRESS[:PORT]": an IPv4 address, "localhost", or an IPv6 address (in
// brackets when a port follows, "[::1]:9393"). A missing port is
// `defaultPort`; port 0 lets the system pick one.
std::optional<ListenAddress> ParseListenAddress(const QString& text, quint16 defaultPort);

// "127.0.0.1:9393" or "[::1]:9393".
QString FormatListenAddress(const QHostAddress& address, quint16 port);

} // namespace corvessa::server
