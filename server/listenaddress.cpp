/*
 * Turns a listen-address text into a host address and port, and the pair back into text.
 * ParseListenAddress splits the text by its shape (a bracketed host with an optional ":PORT", a
 * text with exactly one colon split there, or else the whole text as host) and hands the pieces to
 * parseHost and parsePort. Either part failing gives nothing. FormatListenAddress brackets IPv6
 * hosts so the port's colon stays apart from the address.
 */
#include "server/listenaddress.h"

namespace corvessa::server {
namespace {

std::optional<QHostAddress> parseHost(const QString& text)
{
    if (text.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0)
        return QHostAddress(QHostAddress::LocalHost);
    QHostAddress address;
    if (!address.setAddress(text))
        return std::nullopt;
    return address;
}

std::optional<quint16> parsePort(const QString& text)
{
    bool ok = false;
    const uint port = text.toUInt(&ok, 10);
    // The first-character check refuses a text that does not begin with a digit, such as a sign or
    // a blank, whatever toUInt makes of it; "0" passes.
    if (!ok || port > 65535 || text.isEmpty() || !text.front().isDigit())
        return std::nullopt;
    return quint16(port);
}

} // namespace

std::optional<ListenAddress> ParseListenAddress(const QString& text, quint16 defaultPort)
{
    QString host = text;
    std::optional<quint16> port = defaultPort;
    if (text.startsWith(QLatin1Char('['))) {
        const qsizetype close = text.indexOf(QLatin1Char(']'));
        if (close < 0)
            return std::nullopt;
        host = text.mid(1, close - 1);
        const QString rest = text.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(QLatin1Char(':')))
                return std::nullopt;
            port = parsePort(rest.mid(1));
        }
    } else if (text.count(QLatin1Char(':')) == 1) {
        const qsizetype colon = text.indexOf(QLatin1Char(':'));
        host = text.left(colon);
        port = parsePort(text.mid(colon + 1));
    }
    const std::optional<QHostAddress> address = parseHost(host);
    if (!address || !port)
        return std::nullopt;
    return ListenAddress{*address, *port};
}

QString FormatListenAddress(const QHostAddress& address, quint16 port)
{
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
        ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
        : address.toString();
    return host + QLatin1Char(':') + QString::number(port);
}

} // namespace corvessa::server
