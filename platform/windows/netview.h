#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvessa::win32 {

// The browse list's command for cmd.exe: `net.exe view /DOMAIN` for the
// domains, `net.exe view "/DOMAIN:NAME"` for the computers of one. The name
// comes from the network, so it must stay one argument: inside the quotes
// cmd reads every character as text except '"' and '%' (and '!' where
// delayed expansion is on), and a name with one of those, or a control
// character, gives no command. Windows-1252 in and out.
std::string NetViewDomainsCommand();
std::optional<std::string> NetViewComputersCommand(std::string_view domain);

} // namespace corvessa::win32
