// The name a job's submitting computer is recorded under, for every way a
// spooler writes it.
#include <QHash>

#include <gtest/gtest.h>

#include "common/hostnames.h"

using namespace corvessa;

namespace {

struct ParenthesesCase {
    const char* text;
    const char* expected;
};

class TextInParenthesesTest : public ::testing::TestWithParam<ParenthesesCase> { };

TEST_P(TextInParenthesesTest, TakesTheTextBetween)
{
    EXPECT_EQ(TextInParentheses(GetParam().text), QByteArray(GetParam().expected)) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Cases, TextInParenthesesTest,
    ::testing::Values(ParenthesesCase{"  PC01\t", "PC01"}, ParenthesesCase{"X (PC01)", "PC01"},
        ParenthesesCase{"PC01)", "PC01"}, ParenthesesCase{"(PC01", "(PC01"}, ParenthesesCase{"PC(01", ""},
        ParenthesesCase{")(", ""}, ParenthesesCase{"()", ""}, ParenthesesCase{"a(b)c(d)", "b"},
        ParenthesesCase{"", ""}));

// Every way a spooler writes the submitting computer leads to one name per
// computer. The resolver knows two IPv4 and two IPv6 addresses.
TEST(HostNamingTest, OneComputerOneName)
{
    const QHash<QByteArray, QByteArray> resolved{
        {"192.168.1.20", "ws20.office.lan"},
        {"10.0.0.7", "pc07"},
        {"2001:db8::5", "PC05.Office.Lan"},
        {"fe80::1%lo", "linklocal.lan"},
        {"10.0.0.8", "localhost"},
        {"10.0.0.9", "10.0.0.9"},
    };
    QList<QByteArray> asked;
    const HostNaming naming{[] { return QByteArray("agentpc.office.lan"); },
        [&](const QByteArray& address) {
            asked.append(address);
            return resolved.value(address);
        }};
    const struct {
        const char* origin;
        const char* host;
    } cases[] = {
        // Names: the first label, upper case.
        {"\\\\pc01", "PC01"},
        {"Anna (\\\\ws-7)", "WS-7"},
        {"pc01.office.lan", "PC01"},
        {"PC01.Office.LAN.", "PC01"},
        {"\\\\ws-7.example.com", "WS-7"},
        {"verylongcomputername.office.lan", "VERYLONGCOMPUTE"},
        // This computer, however written.
        {"localhost", "AGENTPC"},
        {"LocalHost.localdomain", "AGENTPC"},
        {"127.0.0.1", "AGENTPC"},
        {"127.1.2.3", "AGENTPC"},
        {"::1", "AGENTPC"},
        {"[::1]", "AGENTPC"},
        {"[v1.::1]", "AGENTPC"},
        {"::ffff:127.0.0.1", "AGENTPC"},
        // An address whose name is this computer's.
        {"10.0.0.8", "AGENTPC"},
        // Addresses are looked up in reverse; the name's first label counts.
        {"192.168.1.20", "WS20"},
        {"\\\\192.168.1.20", "WS20"},
        {"010.0.0.007", "PC07"},
        {"::ffff:192.168.1.20", "WS20"},
        {"2001:db8::5", "PC05"},
        {"[2001:DB8:0:0::5]", "PC05"},
        {"[v1.2001:db8::5]", "PC05"},
        {"fe80::1%lo", "LINKLOCAL"},
        // Without a name, or with an address for one: the address whole,
        // never "[V1" or a first number.
        {"192.168.1.21", "192.168.1.21"},
        {"10.0.0.9", "10.0.0.9"},
        {"[v1.2001:db8::6]", "2001:DB8::6"},
        {"2001:0db8:0000::6", "2001:DB8::6"},
        // Not an address: a name like any other.
        {"10.0.0.300", "10"},
        {"1.2.3", "1"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SubmittingHost(c.origin, naming), QByteArray(c.host)) << c.origin;
    // Only addresses are looked up, each in one canonical form.
    EXPECT_FALSE(asked.contains("pc01"));
    EXPECT_TRUE(asked.contains("192.168.1.20"));
    EXPECT_FALSE(asked.contains("010.0.0.007"));
}

TEST(HostNamingTest, WithoutTheSystemAddressesStayWholeAndThisComputerIsUnnamed)
{
    const HostNaming none;
    EXPECT_EQ(SubmittingHost("192.168.1.20", none), QByteArray("192.168.1.20"));
    EXPECT_EQ(SubmittingHost("localhost", none), QByteArray());
    EXPECT_EQ(SubmittingHost("pc01.lan", none), QByteArray("PC01"));
}

} // namespace
