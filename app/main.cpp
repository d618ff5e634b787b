// tesselweb-gui: the desktop window of the web tunnel.
//   --local-addresses LIST  the IPv4 addresses offered to the gateway,
//                           comma-separated (empty: none); default: the
//                           interfaces'. For tests and demos on loopback.
//   --no-extensions         the original protocol only (no secure login).
//   --no-fast               the secure login without the fast stream and
//                           flow control per connection.
#include "app/app.h"
#include "cli/options.h"
#include "core/base/net.h"
#include "core/p2p.h"
#include "program/program.h"
#include "tunnel/tunnel.h"

#include <QCommandLineParser>

int main(int argc, char** argv) {
    process_keep_secrets();
    CTesselWebToolApp app(argc, argv);
    QCommandLineParser parser;
    QCommandLineOption local({QStringLiteral("local-addresses")},
                             QStringLiteral("IPv4 addresses offered to the gateway, comma-separated (empty: none)"),
                             QStringLiteral("LIST"));
    parser.addOption(local);
    QCommandLineOption plain({QStringLiteral("no-extensions")},
                             QStringLiteral("speak only the original protocol (no secure login)"));
    parser.addOption(plain);
    QCommandLineOption slow({QStringLiteral("no-fast")},
                            QStringLiteral("keep the secure login, without the fast stream and flow control per "
                                           "connection"));
    parser.addOption(slow);
    parser.addHelpOption();
    parser.process(app);
    QByteArray pinned = parser.value(local).toUtf8();
    if (parser.isSet(local)) pin_local_addresses(pinned.constData());
    if (parser.isSet(plain)) tunnel_set_extensions(false);
    if (parser.isSet(slow)) tunnel_set_fast(false);
    // The same keep-alive timing as the command line's default, so that an
    // idle tunnel survives routers that forget mappings quickly.
    p2p_set_nat_keepalive(cli::CLI_DEFAULT_NAT_KEEPALIVE_S);
    app.InitInstance();
    return 0;
}
