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
    // The scripted-run hooks, for other dialogs too: with CORVESSA_DIALOG_LOG
    // set, appends the line and tells that the dialog is not to be shown.
    static bool LogForScript(const char* kind, const QString& caption, const QString& text);
    // What CORVESSA_DIALOG_ANSWER says: "yes" or anything else.
    static bool ScriptAnswersYes();

public:
    explicit MessageDialogs(QWidget* parent = nullptr);

    void showMessage(const QByteArray& text) override;
    bool askYesNo(const QByteArray& text, Kind kind) override;

private:
    QWidget* m_parent;
};

} // namespace corvessa
