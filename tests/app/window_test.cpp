// The window without a gateway: input checks and their messages, the
// connect/disconnect states, the status line for every result, the browser
// address, settings kept across windows (no secret service in this session),
// the autostart entry and the window without a tray. Runs on the offscreen
// platform; the rendezvous server is a silent UDP socket of the test.
#include "app/autostart.h"
#include "app/connect_flow.h"
#include "app/settings.h"
#include "app/texts.h"
#include "cli/saved_server.h"
#include "core/base/net.h"
#include "tests/app/window_fixture.h"
#include "tunnel/tunnel.h"

#include <QDesktopServices>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QUdpSocket>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A column of the current data row, read where it is used.
#define FETCHED(type, name) (*static_cast<type*>(QTest::qData(#name, ::qMetaTypeId<type>())))

namespace {

// The button's caption tells the tests which state the window is in: kConnect when idle,
// kDisconnect from a successful Connect until the next press, even if the session failed in
// between.
const QString kConnect = QStringLiteral(TEXT_CONNECT);
const QString kDisconnect = QStringLiteral(TEXT_DISCONNECT);

}  // namespace

// Receives the browser addresses the window asks the desktop to open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // setUrlHandler() is given this slot's name as the text "open", so renaming it or changing its
    // single QUrl parameter breaks openBrowser() at run time, not when compiling.
    void open(const QUrl& url) { urls.append(url); }
};

// Tests do not depend on each other: init() resets the settings file before each test function and
// each data row, and a test that needs a window opens its own. They look at the window's members
// and the tunnel functions as well as at the visible controls.
class WindowTest : public QObject {
    Q_OBJECT

    QUdpSocket silent_server_;   // takes the rendezvous datagrams and never answers
    QString server_;

    // A window as the program opens it, on the silent server.
    std::unique_ptr<CTesselWebToolDlg> open_window() {
        auto d = std::make_unique<CTesselWebToolDlg>();
        // The settings file must be written before this call: the fields are filled from it, and
        // with a remembered password and auto-connect a session is already running when it
        // returns. Showing the window is left to the tests that need it.
        d->OnInitDialog();
        return d;
    }

    void fill(CTesselWebToolDlg& d, const QString& serial, const QString& password, const QString& url) {
        edit(d, IDC_SERIAL)->setText(serial);
        edit(d, IDC_PASSWORD)->setText(password);
        edit(d, IDC_URL)->setText(url);
    }

private slots:
    void initTestCase() {
        pin_local_addresses("");
        // Port 0 lets the system pick a free one. The socket stays bound for the whole run, so
        // datagrams to it are swallowed instead of being refused with an ICMP error, and a session
        // using it cannot become ready.
        QVERIFY(silent_server_.bind(QHostAddress::LocalHost, 0));
        server_ = QStringLiteral("127.0.0.1:%1").arg(silent_server_.localPort());
    }

    void init() {
        forget_settings();
        write_settings_file("SERVER=" + server_);
    }

    void controlsCarryTheirIds() {
        auto d = open_window();
        QCOMPARE(d->windowTitle(), QStringLiteral(TEXT_CAPTION));
        // edit() casts with qobject_cast, which gives null for a widget of another class, so this
        // proves the kind of each control as well as its presence.
        for (int id : {IDC_SERIAL, IDC_PASSWORD, IDC_URL, IDC_STATUS}) QVERIFY2(edit(*d, id), qPrintable(QString::number(id)));
        for (int id : {IDC_SAVE_PASSWORD, IDC_AUTO_CONNECT, IDC_FIXED_PORT, IDC_AUTOSTART}) QVERIFY(box(*d, id));
        QCOMPARE(button(*d, IDC_CONNECT)->text(), kConnect);
        QVERIFY(button(*d, IDC_CONNECT)->isDefault());
        QCOMPARE(button(*d, IDC_OPEN_BROWSER)->text(), QStringLiteral(TEXT_OPEN_BROWSER));
        QCOMPARE(edit(*d, IDC_PASSWORD)->echoMode(), QLineEdit::Password);
        QVERIFY(!edit(*d, IDC_STATUS)->isEnabled());
        QCOMPARE(box(*d, IDC_SAVE_PASSWORD)->text(), QStringLiteral(TEXT_SAVE_PASSWORD));
        // Fixed size, no maximise button.
        d->show();
        QCOMPARE(d->minimumSize(), d->maximumSize());
        QVERIFY(!(d->windowFlags() & Qt::WindowMaximizeButtonHint));
    }

    // Rows with ok set to false carry fillers in the last four columns, because parseUrl() returns
    // before it reads them.
    void parseUrl_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("path");
        // The stored path has no leading slash: "/cgi/index.htm" becomes "cgi/index.htm", and a
        // URL without a path gives an empty one. Without a port, http gives 80 and https 443.
        QTest::newRow("path") << "http://192.168.1.10/cgi/index.htm" << true << "http" << "192.168.1.10" << 80 << "cgi/index.htm";
        QTest::newRow("https") << "https://192.168.1.10" << true << "https" << "192.168.1.10" << 443 << "";
        QTest::newRow("port") << "http://192.168.1.10:8080" << true << "http" << "192.168.1.10" << 8080 << "";
        QTest::newRow("ftp with port") << "ftp://192.168.1.10:21" << true << "ftp" << "192.168.1.10" << 21 << "";
        QTest::newRow("trailing text") << "http://10.0.0.5abc/x" << true << "http" << "10.0.0.5" << 80 << "x";
        QTest::newRow("upper-case scheme") << "HTTP://192.168.1.10" << false << "" << "" << 0 << "";
        // No port is assumed for ftp, so the same address passes with ":21" and is refused without
        // it.
        QTest::newRow("ftp without port") << "ftp://192.168.1.10" << false << "" << "" << 0 << "";
        QTest::newRow("host name") << "http://router.local/" << false << "" << "" << 0 << "";
        QTest::newRow("above 255") << "http://192.168.1.256/" << false << "" << "" << 0 << "";
        QTest::newRow("no ://") << "192.168.1.10" << false << "" << "" << 0 << "";
        QTest::newRow("port 0") << "http://10.0.0.5:0" << false << "" << "" << 0 << "";
        QTest::newRow("empty") << "" << false << "" << "" << 0 << "";
    }

    void parseUrl() {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        auto d = open_window();
        edit(*d, IDC_URL)->setText(text);
        // ParseUrl() takes its text from the window's URL field and leaves the parts in the m_url
        // members. The test expects nothing of those parts after a refusal, hence the early
        // return.
        QCOMPARE(d->ParseUrl(), ok);
        if (!ok) return;
        QCOMPARE(QString::fromUtf8(d->m_urlScheme), FETCHED(QString, scheme));
        QCOMPARE(QString::fromUtf8(d->m_urlHost), FETCHED(QString, host));
        QCOMPARE(int(d->m_urlPort), FETCHED(int, port));
        QCOMPARE(QString::fromUtf8(d->m_urlPath), FETCHED(QString, path));
    }

    void refusedInput_data() {
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("message");
        // This row and the next also hold an unusable URL, so the expected message shows that a
        // missing serial or password is reported before the URL is.
        QTest::newRow("no serial") << "" << "pw" << "bad" << "" << TEXT_NO_SERIAL;
        QTest::newRow("no password") << "GW1" << "" << "bad" << "" << TEXT_NO_PASSWORD;
        QTest::newRow("bad URL") << "GW1" << "pw" << "http://router.local/" << "" << TEXT_BAD_URL;
        QTest::newRow("name in URL") << "GW1" << "pw" << "http://192.168.1.256/" << "" << TEXT_BAD_URL;
        QTest::newRow("bad server") << "GW1" << "pw" << "http://10.0.0.1/" << "host:99999" << TEXT_BAD_SERVER;
    }

    void refusedInput() {
        QFETCH(QString, message);
        auto d = open_window();
        fill(*d, FETCHED(QString, serial), FETCHED(QString, password), FETCHED(QString, url));
        server_edit(*d)->setText(FETCHED(QString, server).isEmpty() ? server_ : FETCHED(QString, server));
        // Installed after the window has opened, so the one expected message can only come from
        // the click.
        MessageLog log;
        QTest::mouseClick(button(*d, IDC_CONNECT), Qt::LeftButton);
        QCOMPARE(log.texts, QStringList{message});
        QCOMPARE(button(*d, IDC_CONNECT)->text(), kConnect);
        QCOMPARE(d->m_sessionPort, 0);
        QVERIFY(!d->m_statusTimer.isActive());
    }

    // Idle -> Connected -> Idle, and a second Connect replacing the session.
    void connectAndDisconnect() {
        auto d = open_window();
        fill(*d, "GW1", "pw", "http://10.0.0.1:8080/a");
        MessageLog log;
        QTest::mouseClick(button(*d, IDC_CONNECT), Qt::LeftButton);
        QVERIFY2(log.texts.isEmpty(), qPrintable(log.texts.join('|')));
        // m_sessionPort is the local port of the session and also its handle for tunnel_status()
        // and tunnel_close(); 0 means that there is none.
        QVERIFY(d->m_sessionPort > 0);
        QCOMPARE(button(*d, IDC_CONNECT)->text(), kDisconnect);
        QVERIFY(d->m_statusTimer.isActive());
        QCOMPARE(d->m_statusTimer.interval(), 200);
        QCOMPARE(tunnel_status(uint16_t(d->m_sessionPort), nullptr), int(TUNNEL_STATUS_CONNECTING));
        // The text may come only with a poll, and the timer fires only while events are processed,
        // which QTRY_COMPARE does as it waits.
        QTRY_COMPARE(edit(*d, IDC_STATUS)->text(), QStringLiteral(TEXT_CONNECTING));

        // Kept because the second press sets m_sessionPort to 0, and the last check needs the old
        // port to ask the tunnel whether the session is really gone.
        int port = d->m_sessionPort;
        QTest::mouseClick(button(*d, IDC_CONNECT), Qt::LeftButton);
        QCOMPARE(button(*d, IDC_CONNECT)->text(), kConnect);
        QCOMPARE(d->m_sessionPort, 0);
        QVERIFY(!d->m_statusTimer.isActive());
        QCOMPARE(edit(*d, IDC_STATUS)->text(), QString());
        QCOMPARE(tunnel_status(uint16_t(port), nullptr), int(TUNNEL_STATUS_NO_SESSION));
    }

    // The rendezvous service follows the server field from the next Connect.
    void changedServerTakesEffectAtConnect() {
        QUdpSocket other;
        QVERIFY(other.bind(QHostAddress::LocalHost, 0));
        auto d = open_window();
        fill(*d, "GW1", "pw", "http://10.0.0.1/");
        // The settings file still names silent_server_, so a datagram at the other socket proves
        // that the field's new text was used.
        server_edit(*d)->setText(QStringLiteral("127.0.0.1:%1").arg(other.localPort()));
        QTest::qWait(300);
        QVERIFY2(!other.hasPendingDatagrams(), "nothing before Connect");
        QTest::mouseClick(button(*d, IDC_CONNECT), Qt::LeftButton);
        QVERIFY(d->m_sessionPort > 0);
        QTRY_VERIFY_WITH_TIMEOUT(other.hasPendingDatagrams(), 15000);
        QSettings s(settings_file_path(), QSettings::IniFormat);
        QCOMPARE(s.value("SERVER").toString(), QStringLiteral("127.0.0.1:%1").arg(other.localPort()));
    }

    void fixedPortInUse() {
        int taken = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is 0 from the initialiser, so the system picks a free port and getsockname()
        // below reads back which one.
        QCOMPARE(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        QCOMPARE(listen(taken, 1), 0);
        socklen_t len = sizeof a;
        getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
        int port = ntohs(a.sin_port);

        auto d = open_window();
        // With the fixed-port box ticked, the local port has to be the URL's own port, so a URL
        // naming the taken port brings about the conflict.
        fill(*d, "GW1", "pw", QStringLiteral("http://10.0.0.1:%1/").arg(port));
        box(*d, IDC_FIXED_PORT)->setChecked(true);
        MessageLog log;
        QTest::mouseClick(button(*d, IDC_CONNECT), Qt::LeftButton);
        // Closed before the checks, because a failing QCOMPARE or QVERIFY returns at once and
        // would leave the socket open for the following tests.
        close(taken);
        QCOMPARE(log.texts, QStringList{TEXT_PORT_CONFLICT});
        QCOMPARE(button(*d, IDC_CONNECT)->text(), kConnect);
        QVERIFY(d->m_sessionPort < 1);
        QVERIFY(!d->m_statusTimer.isActive());

        // Without the fixed port any free one is taken.
        box(*d, IDC_FIXED_PORT)->setChecked(false);
        QTest::mouseClick(button(*d, IDC_CONNECT), Qt::LeftButton);
        QVERIFY(d->m_sessionPort > 0);
        QVERIFY(d->m_sessionPort != port);
    }

    void statusText_data() {
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("text");
        // statusText() supplies port 4321, type 3 and the rates 1.5 and 0.25, which are printed
        // with two decimals.
        QTest::newRow("ready") << 1 << "Port:4321 Type:3 Send:1.50KB/s Recv:0.25KB/s";
        QTest::newRow("connecting") << 0 << TEXT_CONNECTING;
        QTest::newRow("offline") << -1 << TEXT_OFFLINE;
        QTest::newRow("password refused") << -10 << TEXT_BAD_PASSWORD;
        // Among the negative rows only -1 and -10 have a text of their own; the others share one
        // text that ends with the number.
        QTest::newRow("login failed") << -9 << "连接失败 Ret:-9";
        QTest::newRow("link lost") << -5 << "连接失败 Ret:-5";
        QTest::newRow("no session") << -999 << "连接失败 Ret:-999";
    }

    void statusText() {
        QFETCH(int, result);
        LinkInfo info = {};
        info.conn_type = 3;
        info.send_rate = 1.5f;
        info.recv_rate = 0.25f;
        QCOMPARE(status_line_text(result, 4321, info), FETCHED(QString, text));
        // Failures end the session only without "自动连接".
        QCOMPARE(status_ends_session(result, false), result < 0);
        QVERIFY(!status_ends_session(result, true));
    }

    // A status poll that sees a failure: the session is closed, the text and
    // the caption stay; the next press only resets the window.
    void failureWithoutAutoConnect() {
        auto d = open_window();
        fill(*d, "GW1", "pw", "http://10.0.0.1/");
        QTest::mouseClick(button(*d, IDC_CONNECT), Qt::LeftButton);
        int port = d->m_sessionPort;
        QVERIFY(port > 0);
        tunnel_close(uint16_t(port));  // the next poll finds no session: a failure
        // The window learns of the closed session only from its own timer, so this waits for a
        // poll, which then zeroes the port.
        QTRY_COMPARE(d->m_sessionPort, 0);
        QCOMPARE(edit(*d, IDC_STATUS)->text(), QStringLiteral("连接失败 Ret:-999"));
        QVERIFY(!d->m_statusTimer.isActive());
        // The caption stays on Disconnect although no session is left, so the press below must be
        // taken as a reset and not as a new Connect: the port stays 0 and no message appears.
        QCOMPARE(button(*d, IDC_CONNECT)->text(), kDisconnect);
        MessageLog log;
        QTest::mouseClick(button(*d, IDC_CONNECT), Qt::LeftButton);
        QCOMPARE(button(*d, IDC_CONNECT)->text(), kConnect);
        QCOMPARE(edit(*d, IDC_STATUS)->text(), QString());
        QCOMPARE(d->m_sessionPort, 0);
        QVERIFY(log.texts.isEmpty());
    }

    void failureWithAutoConnectKeepsPolling() {
        auto d = open_window();
        fill(*d, "GW1", "pw", "http://10.0.0.1/");
        box(*d, IDC_AUTO_CONNECT)->setChecked(true);
        QTest::mouseClick(button(*d, IDC_CONNECT), Qt::LeftButton);
        int port = d->m_sessionPort;
        tunnel_close(uint16_t(port));
        QTRY_COMPARE(edit(*d, IDC_STATUS)->text(), QStringLiteral("连接失败 Ret:-999"));
        // At a 200 ms interval this leaves room for about two more polls; the port and the timer
        // must survive them, unlike in failureWithoutAutoConnect().
        QTest::qWait(500);
        QCOMPARE(d->m_sessionPort, port);
        QVERIFY(d->m_statusTimer.isActive());
    }

    void openBrowser() {
        UrlCatcher catcher;
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "open");
        auto d = open_window();
        d->show();
        QTest::mouseClick(button(*d, IDC_OPEN_BROWSER), Qt::LeftButton);
        QVERIFY2(catcher.urls.isEmpty(), "no session: nothing opens");
        QVERIFY(!d->isMinimized());

        fill(*d, "GW1", "pw", "http://192.168.1.10/cgi/index.htm");
        QTest::mouseClick(button(*d, IDC_CONNECT), Qt::LeftButton);
        QTest::mouseClick(button(*d, IDC_OPEN_BROWSER), Qt::LeftButton);
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QCOMPARE(catcher.urls.size(), 1);
        QCOMPARE(catcher.urls[0].toString(), QStringLiteral("http://127.0.0.1:%1/cgi/index.htm").arg(d->m_sessionPort));
        // Without a tray the window is only minimised, never hidden.
        QVERIFY(d->m_trayIcon == nullptr);
        QTRY_VERIFY(d->isMinimized());
        QTest::qWait(100);
        QVERIFY(d->isVisible());
    }

    void browserAddressCutsLongPaths() {
        std::string path(3000, 'p');
        QString address = browser_address(8080, path.c_str());
        // The cut applies to the path alone: of 3000 characters 1023 remain, and the address
        // before them is not counted.
        QCOMPARE(address, QStringLiteral("http://127.0.0.1:8080/") + QString(1023, 'p'));
    }

    // What Connect saves comes back in the next window; without a secret
    // service the password is not kept, and the user is told once.
    void settingsRoundTripWithoutSecretService() {
        {
            // This block destroys the first window before the second opens, so the second can know
            // only what was saved.
            auto d = open_window();
            fill(*d, "GW-序列", "secret", "http://10.0.0.1:81/x");
            box(*d, IDC_SAVE_PASSWORD)->setChecked(true);
            box(*d, IDC_FIXED_PORT)->setChecked(true);
            d->findChild<QCheckBox*>(IDC_REQUIRE_SECURE_NAME)->setChecked(true);
            MessageLog log;
            QTest::mouseClick(button(*d, IDC_CONNECT), Qt::LeftButton);
            QCOMPARE(log.texts, QStringList{TEXT_NO_SECRET_STORE});
            // This press disconnects and the next connects and saves again; the count staying at 1
            // shows that the notice is not repeated.
            QTest::mouseClick(button(*d, IDC_CONNECT), Qt::LeftButton);
            QTest::mouseClick(button(*d, IDC_CONNECT), Qt::LeftButton);
            QCOMPARE(log.texts.size(), 1);
        }
        QString file = settings_file_text();
        QVERIFY2(!file.contains("secret"), qPrintable(file));
        QVERIFY(!file.contains("PASS"));
        QSettings s(settings_file_path(), QSettings::IniFormat);
        QCOMPARE(s.value("SAVE").toString(), QStringLiteral("1"));
        QCOMPARE(s.value("AUTO").toString(), QStringLiteral("0"));
        QCOMPARE(s.value("SPORT").toString(), QStringLiteral("1"));
        QCOMPARE(s.value("SECURE").toString(), QStringLiteral("1"));

        auto d = open_window();
        QVERIFY(d->findChild<QCheckBox*>(IDC_REQUIRE_SECURE_NAME)->isChecked());
        QCOMPARE(edit(*d, IDC_SERIAL)->text(), QStringLiteral("GW-序列"));
        QCOMPARE(edit(*d, IDC_URL)->text(), QStringLiteral("http://10.0.0.1:81/x"));
        QCOMPARE(edit(*d, IDC_PASSWORD)->text(), QString());
        QCOMPARE(server_edit(*d)->text(), server_);
        QVERIFY(box(*d, IDC_SAVE_PASSWORD)->isChecked());
        QVERIFY(!box(*d, IDC_AUTO_CONNECT)->isChecked());
        QVERIFY(box(*d, IDC_FIXED_PORT)->isChecked());
        QVERIFY(!box(*d, IDC_AUTOSTART)->isChecked());
    }

    void firstStartIsEmpty() {
        forget_settings();
        auto d = open_window();
        for (int id : {IDC_SERIAL, IDC_PASSWORD, IDC_URL}) QCOMPARE(edit(*d, id)->text(), QString());
        for (int id : {IDC_SAVE_PASSWORD, IDC_AUTO_CONNECT, IDC_FIXED_PORT, IDC_AUTOSTART}) QVERIFY(!box(*d, id)->isChecked());
        QCOMPARE(d->m_sessionPort, 0);
    }

    // The value is read as a number and anything but 0 ticks the box, -1 included; text such as
    // "abc" and an empty value count as 0.
    void optionValues_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("checked");
        QTest::newRow("1") << "1" << true;
        QTest::newRow("2") << "2" << true;
        QTest::newRow("-1") << "-1" << true;
        QTest::newRow("0") << "0" << false;
        QTest::newRow("abc") << "abc" << false;
        QTest::newRow("empty") << "" << false;
    }

    void optionValues() {
        QFETCH(QString, value);
        QFETCH(bool, checked);
        write_settings_file("SERVER=" + server_ + "\nSAVE=" + value + "\nSPORT=" + value);
        auto d = open_window();
        QCOMPARE(box(*d, IDC_SAVE_PASSWORD)->isChecked(), checked);
        QCOMPARE(box(*d, IDC_FIXED_PORT)->isChecked(), checked);
        QVERIFY(!box(*d, IDC_AUTO_CONNECT)->isChecked());
    }

    void optionClickSavesAtOnce() {
        auto d = open_window();
        d->show();
        QTest::mouseClick(box(*d, IDC_AUTO_CONNECT), Qt::LeftButton);
        QVERIFY(box(*d, IDC_AUTO_CONNECT)->isChecked());
        // Read without any Connect in between, so the click alone must have written the file;
        // ticking auto-connect also starts no session by itself.
        QSettings s(settings_file_path(), QSettings::IniFormat);
        QCOMPARE(s.value("AUTO").toString(), QStringLiteral("1"));
        QCOMPARE(d->m_sessionPort, 0);
    }

    // An older plain-text "PASS" is the password; the next save takes it
    // out of the file (here, with no secret service, keeping it nowhere).
    void plainPasswordIsReadThenLeavesTheFile() {
        // UUID, DSTURL and PASS are the file's keys for the serial, the URL and the password.
        // SAVE=1 asks for the password to be remembered, so saving without a secret service brings
        // the message checked below.
        write_settings_file("SERVER=" + server_ + "\nUUID=GW1\nDSTURL=http://10.0.0.1/\nPASS=old plain\nSAVE=1");
        auto d = open_window();
        QCOMPARE(edit(*d, IDC_PASSWORD)->text(), QStringLiteral("old plain"));
        MessageLog log;
        d->SaveSettings();
        QVERIFY(!settings_file_text().contains("old plain"));
        QCOMPARE(log.texts, QStringList{TEXT_NO_SECRET_STORE});
    }

    // Remembered and auto-connecting: the window connects by itself.
    void autoConnectAtStart() {
        write_settings_file("SERVER=" + server_ + "\nUUID=GW1\nDSTURL=http://10.0.0.1/\nPASS=pw\nSAVE=1\nAUTO=1");
        // The log comes before the window here, because connecting happens inside open_window()
        // and any message must be caught there.
        MessageLog log;
        auto d = open_window();
        QVERIFY(d->m_sessionPort > 0);
        QCOMPARE(button(*d, IDC_CONNECT)->text(), kDisconnect);
        QVERIFY(d->m_statusTimer.isActive());
    }

    void autoConnectNeedsRememberedPassword() {
        // Only SAVE differs from autoConnectAtStart(): with 0 the window stays idle, although AUTO
        // is 1 and the file holds a password.
        write_settings_file("SERVER=" + server_ + "\nUUID=GW1\nDSTURL=http://10.0.0.1/\nPASS=pw\nSAVE=0\nAUTO=1");
        auto d = open_window();
        QCOMPARE(d->m_sessionPort, 0);
    }

    void longTextsAreCutAtACharacter() {
        // The limit is 1023 bytes of UTF-8. After 1022 letters only one byte is left and the last
        // character takes three, so it is dropped whole. The URL below is exactly 1023 bytes and
        // must come back uncut.
        QString serial = QString(1022, 'a') + QStringLiteral("中");  // 1025 bytes
        QString url = QString(1023, 'u');
        auto d = open_window();
        edit(*d, IDC_SERIAL)->setText(serial);
        edit(*d, IDC_URL)->setText(url);
        d->SaveSettings();
        AppSettings s;
        settings_load(&s);
        QCOMPARE(s.serial, QString(1022, 'a'));
        QCOMPARE(s.url, url);
    }

    // tesselweb reads the server the window saved, however the file quotes it.
    void commandLineReadsTheSavedServer_data() {
        QTest::addColumn<QString>("server");
        QTest::newRow("plain") << "rv.example.net:9000";
        // To QSettings an unquoted comma makes a list and a semicolon starts a comment; outer
        // spaces are trimmed, backslashes escape and a leading @ marks a typed value. The file has
        // to quote or escape these texts, and the command line has to undo that exactly.
        QTest::newRow("comma") << "a,b;c=d";
        QTest::newRow("spaces") << " x ";
        QTest::newRow("quotes") << "q\"\\t";
        QTest::newRow("at") << "@rv";
        QTest::newRow("chinese") << "服务器.example:1";
    }

    void commandLineReadsTheSavedServer() {
        QFETCH(QString, server);
        auto d = open_window();
        server_edit(*d)->setText(server);
        d->SaveSettings();
        QCOMPARE(QString::fromStdString(cli::saved_settings_path()), settings_file_path());
        std::string read;
        QVERIFY(cli::saved_server(&read));
        QCOMPARE(QString::fromStdString(read), server);
    }

    void serverText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        // An empty text gives the default host and a missing port gives 8888. A port that is
        // written must be a number other than 0, since "h:0" and "h:x" are refused.
        QTest::newRow("default") << "" << true << DEFAULT_SERVER_HOST << 8888;
        QTest::newRow("host") << "rv.example.net" << true << "rv.example.net" << 8888;
        QTest::newRow("host and port") << " 10.1.2.3:9000 " << true << "10.1.2.3" << 9000;
        QTest::newRow("port 0") << "h:0" << false << "" << 0;
        QTest::newRow("no host") << ":9000" << false << "" << 0;
        QTest::newRow("bad port") << "h:x" << false << "" << 0;
    }

    void serverText() {
        QFETCH(bool, ok);
        std::string host;
        uint16_t port;
        QCOMPARE(server_from_text(FETCHED(QString, text), &host, &port), ok);
        if (!ok) return;
        QCOMPARE(QString::fromStdString(host), FETCHED(QString, host));
        QCOMPARE(int(port), FETCHED(int, port));
    }

    void autostartExec_data() {
        QTest::addColumn<QString>("program");
        QTest::newRow("plain") << "/usr/bin/tesselweb-gui";
        QTest::newRow("space") << "/opt/Tessel Web/tesselweb-gui";
        // The quote, backtick, dollar and backslash are special inside a quoted Exec value, and %
        // starts a field code, so each needs escaping.
        QTest::newRow("specials") << "/tmp/a\"b`c$d\\e%f/tesselweb-gui";
        QTest::newRow("chinese") << "/home/用户/tesselweb-gui";
    }

    void autostartExec() {
        QFETCH(QString, program);
        QString exec = autostart_exec_value(program);
        QVERIFY(autostart_exec_names(exec, program));
        // A match must be exact: a longer program name, an extra argument and a value missing its
        // last character all have to fail.
        QVERIFY(!autostart_exec_names(exec, program + "2"));
        QVERIFY(!autostart_exec_names(exec + " --flag", program));
        QVERIFY(!autostart_exec_names(exec.left(exec.size() - 1), program));
    }

    void autostartExecByHand_data() {
        QTest::addColumn<QString>("exec");
        QTest::addColumn<bool>("names");
        QTest::newRow("unquoted") << "/usr/bin/tesselweb-gui" << true;
        QTest::newRow("quoted") << "\"/usr/bin/tesselweb-gui\"" << true;
        QTest::newRow("other folder") << "/usr/local/bin/tesselweb-gui" << false;
        QTest::newRow("with argument") << "/usr/bin/tesselweb-gui %U" << false;
        QTest::newRow("empty") << "" << false;
    }

    void autostartExecByHand() {
        QCOMPARE(autostart_exec_names(FETCHED(QString, exec), QStringLiteral("/usr/bin/tesselweb-gui")),
                 FETCHED(bool, names));
    }

    // Box 1008 writes and removes the entry; an entry of another copy leaves
    // the box unchecked.
    void autostartEntry() {
        auto d = open_window();
        d->show();
        QTest::mouseClick(box(*d, IDC_AUTOSTART), Qt::LeftButton);
        QFile entry(autostart_entry_path());
        QVERIFY(entry.open(QIODevice::ReadOnly));
        QString text = QString::fromUtf8(entry.readAll());
        entry.close();
        QVERIFY2(text.contains("Exec=" + autostart_exec_value(QCoreApplication::applicationFilePath())), qPrintable(text));
        QVERIFY(QFileInfo(autostart_program()).isAbsolute());
        QCOMPARE(IsAutostartSet(), 1);
        // This second, temporary window reads the state afresh, so its ticked box comes from the
        // entry on disk and not from the first window.
        QVERIFY(open_window()->control(IDC_AUTOSTART)->property("checked").toBool());

        QTest::mouseClick(box(*d, IDC_AUTOSTART), Qt::LeftButton);
        QVERIFY(!QFile::exists(autostart_entry_path()));
        QCOMPARE(IsAutostartSet(), 0);

        // The click above deleted the file, so opening it creates a new one; text still holds the
        // first entry, and only its program path is changed.
        QVERIFY(entry.open(QIODevice::WriteOnly));
        entry.write(text.replace(QCoreApplication::applicationFilePath(), "/elsewhere/tesselweb-gui").toUtf8());
        entry.close();
        QCOMPARE(IsAutostartSet(), 0);
        QVERIFY(!open_window()->control(IDC_AUTOSTART)->property("checked").toBool());
    }
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
