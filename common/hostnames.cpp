#include "common/hostnames.h"

#include <optional>

#include <QHostAddress>

#include "common/hosts.h"
#include "common/text.h"

namespace corvessa {
namespace {

// Four decimal numbers of 0 to 255 joined by dots, written plainly
// ("192.168.1.20"); nullopt for anything else.
std::optional<QHostAddress> dottedAddress(const QByteArray& text)
{
    const QList<QByteArray> parts = text.split('.');
    if (parts.size() != 4)
        return std::nullopt;
    quint32 value = 0;
    for (const QByteArray& part : parts) {
        if (part.isEmpty() || part.size() > 3)
            return std::nullopt;
        for (const char c : part)
            if (c < '0' || c > '9')
                return std::nullopt;
        const uint number = part.toUInt();
        if (number > 255)
            return std::nullopt;
        value = value << 8 | number;
    }
    return QHostAddress(value);
}

// An IPv4 or IPv6 address as the spooler may write it: dotted, bare IPv6,
// bracketed, or as cupsd writes IPv6 origins ("[v1.2001:db8::5]").
std::optional<QHostAddress> addressOf(QByteArray text)
{
    if (text.startsWith('[') && text.endsWith(']'))
        text = text.mid(1, text.size() - 2);
    if (text.size() > 3 && SameTextAscii(text.left(3), "v1."))
        text = text.mid(3);
    if (auto dotted = dottedAddress(text))
        return dotted;
    if (!text.contains(':'))
        return std::nullopt;
    QHostAddress address;
    if (!address.setAddress(QString::fromLatin1(text)) || address.protocol() != QAbstractSocket::IPv6Protocol)
        return std::nullopt;
    // An IPv4 computer seen through an IPv6 socket is the IPv4 computer.
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    return mapped ? QHostAddress(v4) : address;
}

bool isLocalName(const QByteArray& name)
{
    return SameTextAscii(name, "localhost") || SameTextAscii(name, "localhost.localdomain");
}

// A name's first label in upper case, cut as the product's peers expect of
// computer names.
QByteArray computer(const QByteArray& name)
{
    const qsizetype dot = name.indexOf('.');
    return UpperAscii(dot < 0 ? name : name.left(dot)).left(ComputerNameLimit);
}

} // namespace

QByteArray TextInParentheses(const QByteArray& text)
{
    QByteArray t = TrimControls(text);
    const qsizetype a = t.indexOf('(') + 1; // 1-based, 0 when absent
    const qsizetype b = t.indexOf(')') + 1;
    if (a + b > 1)
        return b - a - 1 > 0 ? t.mid(a, b - a - 1) : QByteArray();
    return t;
}

QByteArray SubmittingHost(const QByteArray& machineName, const HostNaming& naming)
{
    QByteArray host = TextInParentheses(machineName);
    ReplaceText("\\\\", "", host);
    const auto local = [&] { return computer(naming.localHostName ? naming.localHostName() : QByteArray()); };
    if (isLocalName(host))
        return local();
    const std::optional<QHostAddress> address = addressOf(host);
    if (!address)
        return computer(host);
    if (address->isLoopback())
        return local();
    const QByteArray numeric = address->toString().toLatin1();
    const QByteArray name = naming.resolveAddress ? naming.resolveAddress(numeric) : QByteArray();
    // An address without a name stands for its computer as it is, whole.
    if (name.isEmpty() || addressOf(name))
        return UpperAscii(numeric);
    return isLocalName(name) ? local() : computer(name);
}

} // namespace corvessa
