#pragma once

#include <memory>

#include <QDialog>

class QLabel;

namespace Ui {
class TfrmEsploraRete;
}

namespace corvessa {

// The notice shown while the network is scanned; the scan blocks, so it
// is the only sign of life meanwhile.
class TfrmEsploraRete final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TfrmEsploraRete)

public:
    explicit TfrmEsploraRete(QWidget* parent = nullptr);
    ~TfrmEsploraRete() override;

    QLabel* lbTitolo() const;

    // The notice goes when the scan is over, not on Escape.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void FormCreate();

    std::unique_ptr<Ui::TfrmEsploraRete> ui;
};

} // namespace corvessa
