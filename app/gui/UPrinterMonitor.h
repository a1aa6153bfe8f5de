#pragma once

#include <memory>

#include <QMainWindow>

namespace Ui {
class TfrmPrinterMonitor;
}

namespace corvessa {

class TPMConfig;
class TimeFormats;

// The agent's main window: the job list behind the tray icon.
class TfrmPrinterMonitor final : public QMainWindow {
    Q_OBJECT

public:
    TfrmPrinterMonitor(TPMConfig& config, const TimeFormats& timeFormats, QWidget* parent = nullptr);
    ~TfrmPrinterMonitor() override;

private:
    void FormCreate();

    std::unique_ptr<Ui::TfrmPrinterMonitor> ui;
    TPMConfig& m_config;
    // The program-wide formats of the job list's times.
    const TimeFormats& m_timeFormats;
};

} // namespace corvessa
