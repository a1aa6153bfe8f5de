#pragma once

#include <QByteArray>

namespace corvessa {

// The NetBIOS limit every peer of the product expects of a computer name.
inline constexpr qsizetype ComputerNameLimit = 15;

// Host facts and name look-ups of the running system.
class HostInfoSource {
public:
    virtual ~HostInfoSource() = default;
    // This computer's name as the system gives it (not yet cut).
    virtual QByteArray computerName() const = 0;
    // Whether the system reports any network connection to the outside.
    virtual bool isInternetConnected() const = 0;
    // First IPv4 address of a name in dotted form, or "" when the look-up fails.
    virtual QByteArray lookupIPv4(const QByteArray& name) const = 0;
    // Official name of a dotted IPv4 address, or "" when none is found or the
    // text is not a dotted IPv4 address.
    virtual QByteArray reverseLookupIPv4(const QByteArray& address) const = 0;
    // Official name of a numeric IPv4 or IPv6 address (an IPv6 one may carry
    // a zone, "fe80::1%eth0"), or "" when none is found or the text is no
    // address. Systems that cannot ask for IPv6 names answer for IPv4 only.
    virtual QByteArray reverseLookup(const QByteArray& address) const
    {
        return address.contains(':') ? QByteArray() : reverseLookupIPv4(address);
    }
};

const HostInfoSource& systemHostInfo();

} // namespace corvessa
