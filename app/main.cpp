// tesselweb-gui: the desktop window of the web tunnel.
#include "app/app.h"

int main(int argc, char** argv) {
    CTesselWebToolApp app(argc, argv);
    app.InitInstance();
    return 0;
}
