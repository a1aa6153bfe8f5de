#pragma once

namespace corvessa {

// Whether the desktop's tray tells a double click on the icon from a single
// one. Trays that speak the StatusNotifierItem protocol over the session bus
// (KDE Plasma, GNOME with the AppIndicator extension) only ever report an
// activation; Qt takes them whenever a StatusNotifierHost is registered, as
// this asks. XEmbed trays and the Windows notification area report both.
bool TrayReportsDoubleClick();

} // namespace corvessa
