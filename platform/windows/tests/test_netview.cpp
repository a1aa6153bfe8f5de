// The browse command for cmd.exe, and under Windows (Wine) what cmd makes of
// it: the name reaches the program as one argument, whatever it holds.
#include <string>
#include <vector>

#include "check.h"
#include "platform/windows/netview.h"

#ifdef _WIN32
#include "platform/windows/win32api.h"
#endif

using namespace corvessa::win32;

TEST_CASE("The domain list command")
{
    CHECK_EQ(NetViewDomainsCommand(), std::string("net.exe view /DOMAIN"));
}

TEST_CASE("A domain name stays one argument or gives no command")
{
    struct Row {
        std::string name;
        bool accepted;
    };
    const std::vector<Row> rows = {
        {"WORKGROUP", true},
        {"MY DOMAIN", true},
        {"A&B|C<D>E^F(G)", true},
        {"caf\xe9", true},
        {"", false},
        {"a\"& calc", false},
        {"%PATH%", false},
        {"!x!", false},
        {std::string("a\0b", 3), false},
        {"a\r\nb", false},
        {"tab\there", false},
    };
    for (const Row& row : rows) {
        const auto command = NetViewComputersCommand(row.name);
        if (command.has_value() != row.accepted) {
            corvessa::check::fail(__FILE__, __LINE__, "wrong verdict for [" + row.name + "]");
            continue;
        }
        if (command && *command != "net.exe view \"/DOMAIN:" + row.name + "\"")
            corvessa::check::fail(__FILE__, __LINE__, "wrong command for " + row.name);
    }
}

#ifdef _WIN32
// cmd runs the command as given; "echo" stands in for net.exe so what cmd
// hands over can be seen.
TEST_CASE("cmd passes the quoted name through untouched")
{
    for (const std::string name : {"A&B|C<D>E^F(G)", "MY DOMAIN"}) {
        std::string command = *NetViewComputersCommand(name);
        command.replace(0, 7, "echo");
        const auto output = RunCaptured(L"cmd.exe", std::wstring(command.begin(), command.end()), 20000);
        REQUIRE(output);
        CHECK_EQ(*output, "view \"/DOMAIN:" + name + "\"\r\n");
    }
}
#endif

int main()
{
    return corvessa::check::runAll();
}
