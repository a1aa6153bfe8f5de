#pragma once

class QWidget;

namespace corvessa {

// A fixed dialog border with a title but no title-bar buttons.
void MakeFixedDialog(QWidget& form);
// Centres a top-level form on the screen it is shown on.
void CentreOnScreen(QWidget& form);

} // namespace corvessa
