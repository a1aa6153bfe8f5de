#pragma once

namespace corvessa {

// The version times 100: 401 is shown as 4.01.
inline constexpr int ProgramVersion = 401;
// Name of the lock, the autostart entry, the INI file and the program name
// given to the update service.
inline constexpr char ProgramId[] = "CorvessaPrinterMonitor";
// Prefix of the main window's caption and the agent's per-user folder name.
inline constexpr char DisplayName[] = "Corvessa Printer Monitor";
// How long one server exchange may take, connect and reply together.
inline constexpr int ReplyTimeoutMs = 5000;

} // namespace corvessa
