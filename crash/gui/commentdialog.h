#pragma once

#include <memory>

#include <QByteArray>
#include <QDialog>

#include "crash/crashreporter.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace Ui {
class TfrmEurekaDialog;
}

namespace corvessa {

// Asks the user for a comment before an error report is mailed.
class TfrmEurekaDialog final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TfrmEurekaDialog)

public:
    explicit TfrmEurekaDialog(QWidget* parent = nullptr);
    ~TfrmEurekaDialog() override;

    // True once OK was pressed; false whenever the dialog is shown.
    bool Confirmed = false;

    // Title "Bug Report", cancel caption message 173, label message 295;
    // the fixed English texts where the messages are missing.
    void SetTexts();
    // The comment as typed, in Windows-1252, lines separated by LF.
    QByteArray CommentText() const;

    QLabel* lbMessaggio() const;
    QPlainTextEdit* meMsg() const;
    QPushButton* btOk() const;
    QPushButton* btAnnulla() const;

    void send();
    void cancel();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void setUpForm();
    void FormShow();

    std::unique_ptr<Ui::TfrmEurekaDialog> ui;
};

// The reporter's hook: before a report is mailed (action 4) it asks for a
// comment and rewrites the mail fields; every other action is left alone.
void CrashReportHook(CrashReporter& reporter, const CrashReport& report, int action, bool& execute);

inline constexpr char CrashDialogTitle[] = "Bug Report";
inline constexpr char CrashCancelFallback[] = "Cancel";
inline constexpr char CrashLabelFallback[] = "Please report the steps required to reproduce the problem. Thank you.";

} // namespace corvessa
