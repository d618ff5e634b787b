// The application: one instance per user, which runs the main window until
// it is closed.
#pragma once

#include <QApplication>

class CTesselWebToolApp : public QApplication {
    Q_OBJECT

public:
    CTesselWebToolApp(int& argc, char** argv);

    // Ends at once (status 0, no window) when another instance runs;
    // otherwise shows the window and returns when it is closed.
    int InitInstance();
};
