#pragma once

#include <functional>

#include <QByteArray>

// The name a job's submitting computer is recorded under: one computer, one
// name, however the spooler spells it.
namespace corvessa {

// What naming needs of the system; either may be empty (no name).
struct HostNaming {
    // This computer's name.
    std::function<QByteArray()> localHostName;
    // The name of a numeric IPv4 or IPv6 address, or "".
    std::function<QByteArray(const QByteArray& address)> resolveAddress;
};

// The text between the first "(" and the first ")" after it, trimmed of
// control characters; the whole text when it has no parentheses, "" when
// they are empty or the wrong way round.
QByteArray TextInParentheses(const QByteArray& text);

// The computer's short name in upper case, at most 15 characters, however
// `machineName` writes it: a name, a full domain name, "localhost", an IPv4
// or IPv6 address (looked up in reverse), with or without "\\", brackets or
// cupsd's "v1." prefix; an address without a name is kept whole.
QByteArray SubmittingHost(const QByteArray& machineName, const HostNaming& naming);

} // namespace corvessa
