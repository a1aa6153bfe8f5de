#pragma once

#include <QString>

#include "common/userdialogs.h"

class QWidget;

namespace corvessa {

// Message boxes with the Yes/No/Cancel texts and the Information/Confirm
// captions of the current language, as the last successful language load
// left them (the toolkit's own texts before any).
//
// For scripted runs, CORVESSA_DIALOG_LOG names a file to which every dialog
// is appended as one line (kind, caption, text; UTF-8, tab-separated)
// instead of being shown; questions are then answered by
// CORVESSA_DIALOG_ANSWER ("yes" or "no", default "no").
class MessageDialogs final : public UserDialogs {
public:
    explicit MessageDialogs(QWidget* parent = nullptr);

    void showMessage(const QByteArray& text) override;
    bool askYesNo(const QByteArray& text, Kind kind) override;

private:
    bool logInsteadOfShowing(const char* kind, const QString& caption, const QString& text) const;

    QWidget* m_parent;
};

} // namespace corvessa
