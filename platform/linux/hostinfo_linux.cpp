/*
 * Answers host questions on Linux: the machine's name, whether any interface other than loopback
 * is up with an address that is neither loopback nor link-local, and forward and reverse IPv4
 * look-ups through getaddrinfo and getnameinfo. One stateless instance, built on the first call to
 * systemHostInfo, serves all callers through HostInfoSource. Every failure comes back as an empty
 * byte array.
 */
#include "platform/hostinfo.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QNetworkInterface>

namespace corvessa {
namespace {

class LinuxHostInfo final : public HostInfoSource {
public:
    QByteArray computerName() const override
    {
        char buffer[256] = {};
        // One byte is held back from gethostname and the buffer starts zeroed, so the text handed
        // to QByteArray always ends in a NUL.
        if (gethostname(buffer, sizeof buffer - 1) != 0)
            return {};
        return QByteArray(buffer);
    }

    // Connected when any interface other than loopback is up and running
    // with an address beyond link-local (which every cable gets by itself).
    bool isInternetConnected() const override
    {
        const auto interfaces = QNetworkInterface::allInterfaces();
        for (const QNetworkInterface& iface : interfaces) {
            const auto flags = iface.flags();
            if (flags.testFlag(QNetworkInterface::IsLoopBack) || !flags.testFlag(QNetworkInterface::IsUp)
                || !flags.testFlag(QNetworkInterface::IsRunning))
                continue;
            const auto entries = iface.addressEntries();
            for (const QNetworkAddressEntry& entry : entries)
                if (!entry.ip().isLinkLocal() && !entry.ip().isLoopback())
                    return true;
        }
        return false;
    }

    QByteArray lookupIPv4(const QByteArray& name) const override
    {
        // An embedded NUL would cut the C string short and resolve a different name, so such input
        // is refused.
        if (name.isEmpty() || name.contains('\0'))
            return {};
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* result = nullptr;
        if (getaddrinfo(name.constData(), nullptr, &hints, &result) != 0 || !result)
            return {};
        QByteArray text;
        char buffer[INET_ADDRSTRLEN] = {};
        // Only the first result is read; the AF_INET hint makes its ai_addr a sockaddr_in.
        const auto* address = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, buffer, sizeof buffer))
            text = buffer;
        freeaddrinfo(result);
        return text;
    }

    QByteArray reverseLookupIPv4(const QByteArray& address) const override
    {
        sockaddr_in socketAddress{};
        socketAddress.sin_family = AF_INET;
        // inet_pton takes only the strict dotted-quad form.
        if (address.contains('\0') || inet_pton(AF_INET, address.constData(), &socketAddress.sin_addr) != 1)
            return {};
        char host[NI_MAXHOST] = {};
        // NI_NAMEREQD makes an address with no registered name fail instead of coming back as
        // digits, so the caller gets an empty result.
        if (getnameinfo(reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress, host, sizeof host,
                nullptr, 0, NI_NAMEREQD)
            != 0)
            return {};
        return QByteArray(host);
    }

    QByteArray reverseLookup(const QByteArray& address) const override
    {
        if (address.isEmpty() || address.contains('\0'))
            return {};
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Numeric only: a name given here is no address, and is not looked up.
        hints.ai_flags = AI_NUMERICHOST;
        addrinfo* result = nullptr;
        if (getaddrinfo(address.constData(), nullptr, &hints, &result) != 0 || !result)
            return {};
        char host[NI_MAXHOST] = {};
        const bool found
            = getnameinfo(result->ai_addr, result->ai_addrlen, host, sizeof host, nullptr, 0, NI_NAMEREQD) == 0;
        freeaddrinfo(result);
        return found ? QByteArray(host) : QByteArray();
    }
};

} // namespace

const HostInfoSource& systemHostInfo()
{
    static const LinuxHostInfo info;
    return info;
}

} // namespace corvessa
