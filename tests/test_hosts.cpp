#include <unistd.h>

#include <gtest/gtest.h>

#include "common/hosts.h"

using namespace corvessa;

namespace {

class FakeHost final : public HostInfoSource {
public:
    QByteArray name;
    QByteArray computerName() const override
    {
        return name;
    }
    bool isInternetConnected() const override
    {
        return true;
    }
    QByteArray lookupIPv4(const QByteArray&) const override
    {
        return {};
    }
    QByteArray reverseLookupIPv4(const QByteArray&) const override
    {
        return {};
    }
};

TEST(HostsTest, ComputerNameIsCutToFifteenCharacters)
{
    const struct {
        const char* name;
        const char* expected;
    } cases[] = {
        {"", ""},
        {"PC1", "PC1"},
        {"ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNO"},
        {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNO"},
        {"workstation-accounting.example", "workstation-acc"},
    };
    FakeHost host;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.name = c.name;
        EXPECT_EQ(GetLocalHostName(host), QByteArray(c.expected));
        EXPECT_LE(GetLocalHostName(host).size(), 15);
    }
}

// Whatever this computer is called: the start of its host name, all of it
// when it is short. Known names are checked in a namespace (see below).
TEST(HostsTest, SystemComputerNameIsTheHostName)
{
    char buffer[256] = {};
    ASSERT_EQ(gethostname(buffer, sizeof buffer - 1), 0);
    const QByteArray hostName(buffer);
    const QByteArray name = GetLocalHostName();
    EXPECT_FALSE(name.isEmpty());
    EXPECT_TRUE(hostName.startsWith(name)) << name.constData() << " of " << buffer;
    if (hostName.size() <= 15)
        EXPECT_EQ(name, hostName);
    else
        EXPECT_EQ(name.size(), 15) << buffer;
}

TEST(HostsTest, ForwardLookupGivesDottedIPv4OrNothing)
{
    EXPECT_EQ(ResolveHostIP("127.0.0.1"), QByteArray("127.0.0.1"));
    EXPECT_EQ(ResolveHostIP("localhost"), QByteArray("127.0.0.1"));
    EXPECT_EQ(ResolveHostIP("no-such-host.invalid"), QByteArray());
    EXPECT_EQ(ResolveHostIP(""), QByteArray());
    EXPECT_EQ(ResolveHostIP(QByteArray("local\0host", 10)), QByteArray());
}

TEST(HostsTest, ReverseLookupTakesOnlyDottedIPv4)
{
    EXPECT_EQ(ResolveIPHostName("127.0.0.1"), QByteArray("localhost"));
    for (const char* text : {"", "localhost", "1.2.3", "256.1.1.1", "::1", "127.0.0.1 ", "1.2.3.4.5"})
        EXPECT_EQ(ResolveIPHostName(text), QByteArray()) << text;
}

// The look-up for any numeric address: IPv4 as above; names and broken
// texts are never looked up.
TEST(HostsTest, AddressLookupTakesNumericAddressesOnly)
{
    EXPECT_EQ(ResolveAddressHostName("127.0.0.1"), QByteArray("localhost"));
    for (const char* text : {"", "localhost", "no-such-host.invalid", "256.1.1.1", "::1 ", "2001:db8::5::6", "[::1]"})
        EXPECT_EQ(ResolveAddressHostName(text), QByteArray()) << text;
    EXPECT_EQ(ResolveAddressHostName(QByteArray("::1\0x", 5)), QByteArray());
}

} // namespace

namespace {

// Run by ctest inside network namespaces of their own (see tests/CMakeLists.txt):
// one with only a loopback interface, one with an interface that is up and
// has an address. Nothing is sent on either.
TEST(HostsNamespaceTest, ConnectionStateFollowsTheInterfaces)
{
    const QByteArray expected = qgetenv("CORVESSA_EXPECT_CONNECTED");
    if (expected.isEmpty())
        GTEST_SKIP() << "only meaningful inside a prepared network namespace";
    EXPECT_EQ(IsInternetConnected(), expected == "1");
}

// Run by ctest inside UTS namespaces of their own, each with a host name
// set for the test.
TEST(HostsNamespaceTest, SystemComputerNameIsTheSetHostNameCut)
{
    const QByteArray expected = qgetenv("CORVESSA_EXPECT_COMPUTER_NAME");
    if (expected.isEmpty())
        GTEST_SKIP() << "only meaningful under a host name set for the test";
    EXPECT_EQ(GetLocalHostName(), expected);
}

} // namespace
