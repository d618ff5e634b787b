// The main window: the gateway's serial number, its networking password and
// the URL of a web server behind it go in; Connect opens a tunnel session,
// "打开浏览器" opens the browser on its local port, and the status line shows
// the session every STATUS_TIMER_MS. Every call into the tunnel service is
// made here, on the window's thread, in this order: tunnel_init in
// OnInitDialog; tunnel_open and tunnel_close in OnConnect; tunnel_status and
// tunnel_close in OnTimer; tunnel_close and tunnel_exit in OnDestroy.
#pragma once

#include "tunnel/url.h"

#include <QDialog>
#include <QIcon>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdint>
#include <string>

class QCheckBox;
class QLineEdit;
class QPushButton;

// Control ids; each control carries its id as its object name.
enum {
    IDC_CONNECT = 1,                // default button: "连接" / "断开连接"
    IDC_SAVE_PASSWORD = 1000,       // "记住密码"
    IDC_SERIAL = 1001,
    IDC_STATUS = 1004,              // status line, read-only
    IDC_OPEN_BROWSER = 1005,
    IDC_AUTO_CONNECT = 1006,        // "自动连接": connect at start, keep retrying after failures
    IDC_PASSWORD = 1007,
    IDC_AUTOSTART = 1008,           // "开机启动"
    IDC_URL = 1009,
    IDC_FIXED_PORT = 1010,          // "固定端口": the local port is the URL's port
};
#define IDC_SERVER_NAME "server"    // rendezvous server HOST[:PORT], the "SERVER" setting
#define IDC_REQUIRE_SECURE_NAME "requireSecure"    // "仅安全登录": never the original login, the "SECURE" setting

class CTesselWebToolDlg : public QDialog {
    Q_OBJECT

public:
    explicit CTesselWebToolDlg(QWidget* parent = nullptr);
    ~CTesselWebToolDlg() override;  // runs OnDestroy

    // Starts the tunnel service, fills the inputs from the settings, adds the
    // tray icon and connects when "记住密码" and "自动连接" were saved.
    void OnInitDialog();

    // Reads the URL field into the m_url* members; false when it is refused.
    bool ParseUrl();

    void LoadSettings();
    void SaveSettings();
    void AddTrayIcon();

    // Closes the session, stops the tunnel service and removes the tray icon;
    // once.
    void OnDestroy();

    // The control of an id.
    QWidget* control(int id) const;

    // Local port of the open session (tunnel_open's result); 0 or less: none.
    int32_t m_sessionPort = 0;
    char m_urlScheme[URL_SCHEME_SIZE] = {};
    char m_urlPath[URL_PATH_SIZE] = {};
    char m_urlHost[URL_HOST_SIZE] = {};
    int32_t m_urlPort = 0;
    QIcon m_hIcon;
    QSystemTrayIcon* m_trayIcon = nullptr;  // none when the desktop has no tray
    QTimer m_statusTimer;

public slots:
    void OnConnect();
    void OnOpenBrowser();
    void OnTimer();
    void OnOptionClicked();
    void OnAutostartClicked();
    void OnTrayNotify(QSystemTrayIcon::ActivationReason reason);

protected:
    void changeEvent(QEvent* event) override;

private:
    void OnSize();
    void build_controls();
    // (Re)starts the tunnel service for the server text; false when the text
    // is not HOST[:PORT].
    bool start_service(const QString& server);
    void close_session();

    QLineEdit* m_serial = nullptr;
    QLineEdit* m_password = nullptr;
    QLineEdit* m_url = nullptr;
    QLineEdit* m_server = nullptr;
    QLineEdit* m_status = nullptr;
    QCheckBox* m_savePassword = nullptr;
    QCheckBox* m_autoConnect = nullptr;
    QCheckBox* m_fixedPort = nullptr;
    QCheckBox* m_autostart = nullptr;
    QCheckBox* m_requireSecure = nullptr;
    QPushButton* m_connect = nullptr;
    QPushButton* m_openBrowser = nullptr;

    bool m_serviceStarted = false;
    std::string m_serviceHost;      // what tunnel_init was given
    uint16_t m_servicePort = 0;
    bool m_toldNoSecretStore = false;
    bool m_destroyed = false;
    QString m_sessionSerial;        // of the open session, to pin it after a secure login
    bool m_pinChecked = false;      // the open session's login was looked at for pinning
};
