#pragma once

#include <QByteArray>

namespace corvessa {

// The one way the agent puts a notice or a question to the user. Texts are
// Windows-1252 bytes, as the message table holds them. The widgets
// implementation shows message boxes; tests record instead.
class UserDialogs {
public:
    enum class Kind { Information, Confirmation };

    virtual ~UserDialogs() = default;
    // A plain notice with an OK button.
    virtual void showMessage(const QByteArray& text) = 0;
    // A question with Yes and No; true only for Yes.
    virtual bool askYesNo(const QByteArray& text, Kind kind) = 0;
};

} // namespace corvessa
