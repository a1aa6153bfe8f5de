/*
 * Builds the cmd.exe text for net.exe view's list of domains and for one domain's computers,
 * refusing an empty name and any control byte, DEL, '"', '%' or '!'.
 */
#include "platform/windows/netview.h"

namespace corvessa::win32 {

std::string NetViewDomainsCommand()
{
    return "net.exe view /DOMAIN";
}

std::optional<std::string> NetViewComputersCommand(std::string_view domain)
{
    if (domain.empty())
        return std::nullopt;
    for (const char c : domain) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '"' || c == '%' || c == '!')
            return std::nullopt;
    }
    return "net.exe view \"/DOMAIN:" + std::string(domain) + "\"";
}

} // namespace corvessa::win32
