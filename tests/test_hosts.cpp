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
    FakeHost host;
    for (const char* name : {"", "PC1", "ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNOP", "workstation-accounting.example"}) {
        host.name = name;
        EXPECT_EQ(GetLocalHostName(host), host.name.left(15)) << name;
        EXPECT_LE(GetLocalHostName(host).size(), 15);
    }
}

TEST(HostsTest, SystemComputerNameIsTheHostName)
{
    char buffer[256] = {};
    ASSERT_EQ(gethostname(buffer, sizeof buffer - 1), 0);
    EXPECT_EQ(GetLocalHostName(), QByteArray(buffer).left(15));
    EXPECT_FALSE(GetLocalHostName().isEmpty());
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
    EXPECT_FALSE(ResolveIPHostName("127.0.0.1").isEmpty());
    for (const char* text : {"", "localhost", "1.2.3", "256.1.1.1", "::1", "127.0.0.1 ", "1.2.3.4.5"})
        EXPECT_EQ(ResolveIPHostName(text), QByteArray()) << text;
}

// The look-up for any numeric address: IPv4 as above; names and broken
// texts are never looked up.
TEST(HostsTest, AddressLookupTakesNumericAddressesOnly)
{
    EXPECT_EQ(ResolveAddressHostName("127.0.0.1"), ResolveIPHostName("127.0.0.1"));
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

} // namespace
