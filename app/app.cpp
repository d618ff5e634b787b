// Start-up of the window program.
#include "app/app.h"

#include "app/dialog.h"
#include "app/single_instance.h"

#include <QLockFile>

CTesselWebToolApp::CTesselWebToolApp(int& argc, char** argv) : QApplication(argc, argv) {
    setOrganizationName(QStringLiteral("Tessel"));
    setApplicationName(QStringLiteral("TesselWebTool"));
    setDesktopFileName(QStringLiteral("tesselweb-gui"));
    // Minimised to the tray the window is hidden, not closed; the program
    // ends when the window is closed.
    setQuitOnLastWindowClosed(false);
}

int CTesselWebToolApp::InitInstance() {
    bool another_runs = false;
    std::unique_ptr<QLockFile> lock = single_instance_take(&another_runs);
    if (another_runs) return 0;
    CTesselWebToolDlg dlg;
    QObject::connect(&dlg, &QDialog::finished, this, &QCoreApplication::quit);
    dlg.OnInitDialog();
    dlg.show();
    return exec();
}
