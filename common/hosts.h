#pragma once

#include <QByteArray>

#include "platform/hostinfo.h"

namespace corvessa {

bool IsInternetConnected(const HostInfoSource& source = systemHostInfo());
// This computer's name, at most 15 characters, as the network knows it.
QByteArray GetLocalHostName(const HostInfoSource& source = systemHostInfo());
// Dotted IPv4 address of a host name, or "".
QByteArray ResolveHostIP(const QByteArray& name, const HostInfoSource& source = systemHostInfo());
// Host name of a dotted IPv4 address, or "" (also for any other text).
QByteArray ResolveIPHostName(const QByteArray& address, const HostInfoSource& source = systemHostInfo());
// Host name of a numeric IPv4 or IPv6 address, or "".
QByteArray ResolveAddressHostName(const QByteArray& address, const HostInfoSource& source = systemHostInfo());

} // namespace corvessa
