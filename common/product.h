#pragma once

namespace corvessa {

// The version times 100: 401 is shown as 4.01. The build gives it, from the
// top CMakeLists.txt's project(VERSION).
#ifndef CORVESSA_VERSION_NUMBER
#error "CORVESSA_VERSION_NUMBER is given by the build (cmake/CorvessaVersion.cmake)"
#endif
inline constexpr int ProgramVersion = CORVESSA_VERSION_NUMBER;
// Name of the lock, the autostart entry, the INI file and the program name
// given to the update service.
inline constexpr char ProgramId[] = "CorvessaPrinterMonitor";
// Prefix of the main window's caption and the agent's per-user folder name.
inline constexpr char DisplayName[] = "Corvessa Printer Monitor";
// How long one server exchange may take, connect and reply together.
inline constexpr int ReplyTimeoutMs = 5000;

} // namespace corvessa
