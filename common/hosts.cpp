/*
 * Thin wrappers that pass each question to the given host information source. Only the local name
 * is changed, cut to ComputerNameLimit characters.
 */
#include "common/hosts.h"

namespace corvessa {

bool IsInternetConnected(const HostInfoSource& source)
{
    return source.isInternetConnected();
}

QByteArray GetLocalHostName(const HostInfoSource& source)
{
    return source.computerName().left(ComputerNameLimit);
}

QByteArray ResolveHostIP(const QByteArray& name, const HostInfoSource& source)
{
    return source.lookupIPv4(name);
}

QByteArray ResolveIPHostName(const QByteArray& address, const HostInfoSource& source)
{
    return source.reverseLookupIPv4(address);
}

QByteArray ResolveAddressHostName(const QByteArray& address, const HostInfoSource& source)
{
    return source.reverseLookup(address);
}

} // namespace corvessa
