#pragma once

#include <memory>

#include <QDialog>

class QLabel;
class QProgressBar;
class QPushButton;

namespace Ui {
class TfrmCercaServer;
}

namespace corvessa {

// The network search dialog: what is being tried, how far the search has
// come, and a button that ends it before the next computer.
class TfrmCercaServer final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TfrmCercaServer)

public:
    explicit TfrmCercaServer(QWidget* parent = nullptr);
    ~TfrmCercaServer() override;

    QLabel* lbStato() const;
    QProgressBar* pbProgress() const;
    QPushButton* btAnnulla() const;

    // Cleared whenever the dialog is shown, set by btAnnulla.
    bool Cancelled = false;

    // Escape asks for the end of the search, as btAnnulla does; the dialog
    // itself stays until the search closes it.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void FormCreate();
    void FormShow();
    void btAnnullaClick();

    std::unique_ptr<Ui::TfrmCercaServer> ui;
};

} // namespace corvessa
