/*
 * Gives the host's name, internet connectivity, IPv4 lookups and reverse lookups on Windows by
 * passing each call to the matching win32 function. Byte arrays go in as std::string. bytesOf
 * copies the result back by explicit length, so the whole string arrives, embedded NULs included.
 * One static instance serves every caller.
 */
#include "platform/hostinfo.h"
#include "platform/windows/win32api.h"

namespace corvessa {
namespace {

QByteArray bytesOf(const std::string& text)
{
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

class WindowsHostInfo final : public HostInfoSource {
public:
    QByteArray computerName() const override
    {
        return bytesOf(win32::ComputerName());
    }
    bool isInternetConnected() const override
    {
        return win32::InternetConnected();
    }
    QByteArray lookupIPv4(const QByteArray& name) const override
    {
        return bytesOf(win32::LookupIPv4(name.toStdString()));
    }
    QByteArray reverseLookupIPv4(const QByteArray& address) const override
    {
        return bytesOf(win32::ReverseLookupIPv4(address.toStdString()));
    }
    QByteArray reverseLookup(const QByteArray& address) const override
    {
        return bytesOf(win32::ReverseLookupAddress(address.toStdString()));
    }
};

} // namespace

const HostInfoSource& systemHostInfo()
{
    static const WindowsHostInfo info;
    return info;
}

} // namespace corvessa
