// The window's controls and their places: a compact, fixed-size window.
#include "app/dialog.h"

#include "app/connect_flow.h"
#include "app/texts.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Builds the window once, in the constructor: build_controls creates the widgets and nests their
// layouts, then the signals are connected to the handlers. The control pointers are null until
// build_controls has run, so it has to come before the connections. Controls with a numeric id
// carry it as a decimal object name, and control() finds them again by that name.
template <class W>
W* named(W* w, int id) {
    w->setObjectName(QString::number(id));
    return w;
}

// Made without a parent; the dialog takes ownership once the layout holding the label is installed
// on it.
QLabel* label(const char* text) {
    auto* l = new QLabel(QString::fromUtf8(text));
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return l;
}

}  // namespace

// CustomizeWindowHint drops the default decorations, so only the hints listed here apply and there
// is no maximise button.
CTesselWebToolDlg::CTesselWebToolDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint) {
    setWindowTitle(QString::fromUtf8(TEXT_CAPTION));
    m_hIcon = QIcon(QStringLiteral(":/tesselweb/tesselweb-gui.png"));
    // Only the interval is set here; OnConnect starts the timer when a session opens.
    m_statusTimer.setInterval(STATUS_TIMER_MS);
    build_controls();
    connect(&m_statusTimer, &QTimer::timeout, this, &CTesselWebToolDlg::OnTimer);
    connect(m_connect, &QPushButton::clicked, this, &CTesselWebToolDlg::OnConnect);
    connect(m_openBrowser, &QPushButton::clicked, this, &CTesselWebToolDlg::OnOpenBrowser);
    // clicked is emitted for the user's actions but not for setChecked. With toggled, LoadSettings
    // would save the settings while still filling in the boxes.
    for (QCheckBox* box : {m_savePassword, m_autoConnect, m_fixedPort, m_requireSecure}) {
        connect(box, &QCheckBox::clicked, this, &CTesselWebToolDlg::OnOptionClicked);
    }
    // Kept apart from the other boxes because it writes or removes the desktop entry instead of
    // saving the settings.
    connect(m_autostart, &QCheckBox::clicked, this, &CTesselWebToolDlg::OnAutostartClicked);
}

// The widgets start without a parent. Installing the outer layout on the dialog makes it their
// parent, which gives it ownership and lets control() find them as its descendants.
void CTesselWebToolDlg::build_controls() {
    m_serial = named(new QLineEdit, IDC_SERIAL);
    m_password = named(new QLineEdit, IDC_PASSWORD);
    m_password->setEchoMode(QLineEdit::Password);
    m_url = named(new QLineEdit, IDC_URL);
    m_url->setMaxLength(URL_TEXT_MAX);
    m_server = new QLineEdit;
    // This control has a text name instead of a numeric id, so control() cannot return it; the
    // same holds for the secure login box.
    m_server->setObjectName(QStringLiteral(IDC_SERVER_NAME));
    m_server->setPlaceholderText(QStringLiteral(DEFAULT_SERVER_HOST ":%1").arg(int(DEFAULT_SERVER_PORT)));
    m_serial->setMinimumWidth(130);
    m_password->setMinimumWidth(135);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(6);
    grid->addWidget(label(TEXT_LABEL_SERIAL), 0, 0);
    grid->addWidget(m_serial, 0, 1);
    grid->addWidget(label(TEXT_LABEL_PASSWORD), 0, 2);
    grid->addWidget(m_password, 0, 3);
    grid->addWidget(label(TEXT_LABEL_URL), 1, 0);
    // One row high and three columns wide, so the URL reaches across to the right edge of the
    // password field.
    grid->addWidget(m_url, 1, 1, 1, 3);
    grid->addWidget(label(TEXT_LABEL_SERVER), 2, 0);
    // Two columns wide, which leaves the last one for the secure login box.
    grid->addWidget(m_server, 2, 1, 1, 2);
    m_requireSecure = new QCheckBox(QString::fromUtf8(TEXT_REQUIRE_SECURE));
    m_requireSecure->setObjectName(QStringLiteral(IDC_REQUIRE_SECURE_NAME));
    m_requireSecure->setToolTip(QStringLiteral("Log in only with the secure login, which never sends the password"));
    grid->addWidget(m_requireSecure, 2, 3);

    m_savePassword = named(new QCheckBox(QString::fromUtf8(TEXT_SAVE_PASSWORD)), IDC_SAVE_PASSWORD);
    m_autoConnect = named(new QCheckBox(QString::fromUtf8(TEXT_AUTO_CONNECT)), IDC_AUTO_CONNECT);
    m_fixedPort = named(new QCheckBox(QString::fromUtf8(TEXT_FIXED_PORT)), IDC_FIXED_PORT);
    m_autostart = named(new QCheckBox(QString::fromUtf8(TEXT_AUTOSTART)), IDC_AUTOSTART);
    auto* boxes = new QHBoxLayout;
    // The stretches on both sides keep the row centred.
    boxes->addStretch();
    for (QCheckBox* box : {m_savePassword, m_autoConnect, m_fixedPort, m_autostart}) boxes->addWidget(box);
    boxes->addStretch();

    m_connect = named(new QPushButton(QString::fromUtf8(TEXT_CONNECT)), IDC_CONNECT);
    // Enter in an input field presses this button.
    m_connect->setDefault(true);
    m_connect->setAutoDefault(true);
    m_openBrowser = named(new QPushButton(QString::fromUtf8(TEXT_OPEN_BROWSER)), IDC_OPEN_BROWSER);
    // Without this the button would become the default while it has the focus, and Enter would
    // open the browser instead of connecting.
    m_openBrowser->setAutoDefault(false);
    for (QPushButton* b : {m_connect, m_openBrowser}) b->setMinimumWidth(90);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_connect);
    buttons->addSpacing(12);
    buttons->addWidget(m_openBrowser);
    buttons->addStretch();

    m_status = named(new QLineEdit, IDC_STATUS);
    m_status->setAlignment(Qt::AlignCenter);
    // Disabled, so the user can neither edit nor focus it; OnTimer can still set its text.
    m_status->setEnabled(false);

    auto* inner = new QVBoxLayout;
    inner->setContentsMargins(10, 10, 10, 6);
    inner->setSpacing(8);
    inner->addLayout(grid);
    inner->addLayout(boxes);
    inner->addLayout(buttons);

    auto* outer = new QVBoxLayout(this);
    // The margins belong to the inner layout, so the status line below it runs the full width of
    // the window.
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addLayout(inner);
    outer->addWidget(m_status);
    // Holds the window at the size its layout asks for, so the user cannot resize it.
    outer->setSizeConstraint(QLayout::SetFixedSize);
}

// Returns null for an id that no control carries.
QWidget* CTesselWebToolDlg::control(int id) const {
    return findChild<QWidget*>(QString::number(id));
}
