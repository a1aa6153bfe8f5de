#pragma once

#include <memory>

#include <QMainWindow>

namespace Ui {
class TfrmPrinterMonitor;
}

namespace corvessa {

class TPMConfig;

// The agent's main window: the job list behind the tray icon.
class TfrmPrinterMonitor final : public QMainWindow {
    Q_OBJECT

public:
    explicit TfrmPrinterMonitor(TPMConfig& config, QWidget* parent = nullptr);
    ~TfrmPrinterMonitor() override;

private:
    void FormCreate();

    std::unique_ptr<Ui::TfrmPrinterMonitor> ui;
    TPMConfig& m_config;
};

} // namespace corvessa
