// The window's handlers: the connect flow, the status line, the browser, the
// settings and the tray.
#include "app/dialog.h"

#include "app/autostart.h"
#include "app/connect_flow.h"
#include "app/messages.h"
#include "app/settings.h"
#include "app/texts.h"
#include "program/secure_pins.h"
#include "tunnel/tunnel.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>
#include <QWindowStateChangeEvent>

#include <cstring>

// Runs one tunnel session at a time from the window's inputs. OnInitDialog starts the tunnel
// service and may connect at once; OnConnect opens or closes the session, and while it is open
// OnTimer polls it, shows its state and ends it on failure. The handlers share m_sessionPort,
// which is above zero only while a session is open. A session has to be closed before the service
// is stopped or restarted, an order that both OnConnect and OnDestroy keep.
CTesselWebToolDlg::~CTesselWebToolDlg() {
    OnDestroy();
}

// Parses the text before touching anything, so a bad one leaves a running service alone. The
// parsed host and port are compared, not the text, and an unchanged server causes no restart. A
// changed one stops the service, so the caller must have closed its session.
bool CTesselWebToolDlg::start_service(const QString& server) {
    std::string host;
    uint16_t port;
    if (!server_from_text(server, &host, &port)) return false;
    if (m_serviceStarted && host == m_serviceHost && port == m_servicePort) return true;
    if (m_serviceStarted) tunnel_exit();
    tunnel_init(host.c_str(), port);
    m_serviceStarted = true;
    m_serviceHost = host;
    m_servicePort = port;
    return true;
}

void CTesselWebToolDlg::OnInitDialog() {
    setWindowIcon(m_hIcon);
    // A server text that is not HOST[:PORT] starts the service on the
    // default one; Connect then says the text is wrong.
    if (!start_service(settings_load_server())) start_service(QString());
    LoadSettings();
    AddTrayIcon();
    // This comes last because OnConnect reads the fields that LoadSettings fills and needs the
    // service running.
    if (m_savePassword->isChecked() && m_autoConnect->isChecked()) OnConnect();
}

// Stops the polling first, so that OnTimer does not ask about a closed port. The caption and the
// status text are left to the caller.
void CTesselWebToolDlg::close_session() {
    m_statusTimer.stop();
    tunnel_close(uint16_t(m_sessionPort));
    m_sessionPort = 0;
}

// The button's caption, not m_sessionPort, tells which way a press goes: after a failure the
// session is already closed while the caption still offers to disconnect.
void CTesselWebToolDlg::OnConnect() {
    if (m_connect->text() == QString::fromUtf8(TEXT_DISCONNECT)) {
        close_session();
        m_connect->setText(QString::fromUtf8(TEXT_CONNECT));
        m_status->clear();
        return;
    }
    QString serial = m_serial->text();
    QString password = m_password->text();
    // ParseUrl runs only when both other fields are filled. Skipping it is harmless, because
    // connect_refusal reports an empty serial or password before it looks at the URL.
    QString refusal = connect_refusal(serial, password, !serial.isEmpty() && !password.isEmpty() && ParseUrl());
    std::string host;
    uint16_t port;
    // Only checks the text; the parsed values are dropped and start_service parses again.
    if (refusal.isEmpty() && !server_from_text(m_server->text(), &host, &port)) {
        refusal = QString::fromUtf8(TEXT_BAD_SERVER);
    }
    if (!refusal.isEmpty()) {
        show_message(this, refusal);
        return;
    }
    // Must precede start_service, which may stop the service this session runs on.
    if (m_sessionPort > 0) close_session();
    SaveSettings();
    // A server changed in the window takes effect now.
    start_service(m_server->text());
    m_sessionPort = tunnel_open(serial.toUtf8().constData(), password.toUtf8().constData(), SCRAMBLE_DATA,
                                m_urlHost, uint16_t(m_urlPort),
                                connect_local_port(m_fixedPort->isChecked(), m_urlPort));
    // The caption still offers to connect and the timer is not running, so the next press simply
    // tries again.
    if (m_sessionPort < 1) {
        show_message(this, QString::fromUtf8(TEXT_PORT_CONFLICT));
        return;
    }
    // A serial that once logged in securely never gets the password in the
    // original login again; the box asks that of every serial.
    std::string pinned = serial.toStdString();
    if (m_requireSecure->isChecked() || secure_pin_known(pinned)) {
        tunnel_set_security(uint16_t(m_sessionPort), TUNNEL_SECURITY_REQUIRE);
    }
    // The serial field can be edited while the session runs, so the pin must use the serial that
    // was connected with.
    m_sessionSerial = serial;
    m_pinChecked = false;
    m_statusTimer.start();
    m_connect->setText(QString::fromUtf8(TEXT_DISCONNECT));
}

// Parses into a local first, so a refused URL leaves the m_url members as they were. Whole arrays
// are copied, terminators included.
bool CTesselWebToolDlg::ParseUrl() {
    UrlParts parts;
    if (::ParseUrl(m_url->text().toUtf8().constData(), &parts) != URL_OK) return false;
    std::memcpy(m_urlScheme, parts.scheme, sizeof m_urlScheme);
    std::memcpy(m_urlPath, parts.path, sizeof m_urlPath);
    std::memcpy(m_urlHost, parts.host, sizeof m_urlHost);
    m_urlPort = parts.port;
    return true;
}

// The status text is set before the session may be closed, and close_session does not clear it, so
// the reason of a failure stays readable.
void CTesselWebToolDlg::OnTimer() {
    LinkInfo info = {};
    int r = tunnel_status(uint16_t(m_sessionPort), &info);
    m_status->setText(status_line_text(r, m_sessionPort, info));
    // Looked at once per session, on the first poll with a positive result. A serial pinned here
    // makes OnConnect require the secure login from then on.
    if (r > 0 && !m_pinChecked) {
        m_pinChecked = true;
        if (tunnel_secure_login(uint16_t(m_sessionPort)) == 1) secure_pin_add(m_sessionSerial.toStdString());
    }
    // The caption stays "断开连接": the next press only resets the window.
    if (status_ends_session(r, m_autoConnect->isChecked())) close_session();
}

void CTesselWebToolDlg::OnOpenBrowser() {
    if (m_sessionPort <= 0) return;
    QDesktopServices::openUrl(QUrl(browser_address(m_sessionPort, m_urlPath), QUrl::TolerantMode));
    showMinimized();
}

void CTesselWebToolDlg::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) OnSize();
}

void CTesselWebToolDlg::OnSize() {
    // Hidden only when the tray icon can bring it back.
    if (!isMinimized() || m_trayIcon == nullptr || !QSystemTrayIcon::isSystemTrayAvailable()) return;
    // Queued, so the window is hidden after the state change has been handled and not in the
    // middle of it.
    QMetaObject::invokeMethod(this, &QWidget::hide, Qt::QueuedConnection);
}

void CTesselWebToolDlg::OnTrayNotify(QSystemTrayIcon::ActivationReason reason) {
    if (reason != QSystemTrayIcon::DoubleClick) return;
    showNormal();
    raise();
    activateWindow();
}

// Does nothing if the icon exists. Without a tray m_trayIcon stays null, which keeps OnSize from
// hiding the window.
void CTesselWebToolDlg::AddTrayIcon() {
    if (m_trayIcon != nullptr || !QSystemTrayIcon::isSystemTrayAvailable()) return;
    m_trayIcon = new QSystemTrayIcon(m_hIcon, this);
    m_trayIcon->setToolTip(QString::fromUtf8(TEXT_TRAY_TIP));
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, &CTesselWebToolDlg::OnTrayNotify);
    m_trayIcon->show();
}

void CTesselWebToolDlg::OnDestroy() {
    if (m_destroyed) return;
    // The destructor calls this too, so the flag keeps an earlier explicit call from being
    // repeated.
    m_destroyed = true;
    if (m_sessionPort > 0) close_session();
    if (m_serviceStarted) tunnel_exit();
    m_serviceStarted = false;
    if (m_trayIcon != nullptr) {
        m_trayIcon->hide();
        delete m_trayIcon;
        m_trayIcon = nullptr;
    }
}

// Setting a box from code does not emit clicked, so filling the window does not trigger a save.
// The autostart box follows the desktop entry on disk, not the settings file.
void CTesselWebToolDlg::LoadSettings() {
    AppSettings s;
    settings_load(&s);
    m_serial->setText(s.serial);
    m_url->setText(s.url);
    m_password->setText(s.password);
    m_server->setText(s.server);
    m_savePassword->setChecked(s.save_password);
    m_autoConnect->setChecked(s.auto_connect);
    m_fixedPort->setChecked(s.fixed_port);
    m_requireSecure->setChecked(s.require_secure);
    if (IsAutostartSet() == 1) m_autostart->setChecked(true);
}

void CTesselWebToolDlg::SaveSettings() {
    AppSettings s;
    s.serial = m_serial->text();
    s.url = m_url->text();
    s.password = m_password->text();
    s.server = m_server->text();
    s.save_password = m_savePassword->isChecked();
    s.auto_connect = m_autoConnect->isChecked();
    s.fixed_port = m_fixedPort->isChecked();
    s.require_secure = m_requireSecure->isChecked();
    // Every click on an option saves, so the message is shown once per window rather than each
    // time.
    if (settings_save(s) == SETTINGS_PASSWORD_NOT_KEPT && !m_toldNoSecretStore) {
        m_toldNoSecretStore = true;
        show_message(this, QString::fromUtf8(TEXT_NO_SECRET_STORE));
    }
}

// Saves all fields, not just the clicked box. A changed server is stored here but reaches the
// service only at the next connect.
void CTesselWebToolDlg::OnOptionClicked() {
    SaveSettings();
}

void CTesselWebToolDlg::OnAutostartClicked() {
    if (m_autostart->isChecked()) {
        SetAutostart();
    } else {
        ClearAutostart();
    }
}
