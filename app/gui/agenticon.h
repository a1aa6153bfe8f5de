#pragma once

#include <QIcon>

namespace corvessa {

// The agent's printer, from the SVG the package ships, drawn at every size
// a tray, a title bar or a high-density screen asks for.
QIcon AgentIcon();

} // namespace corvessa
