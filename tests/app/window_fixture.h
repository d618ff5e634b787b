// Shared pieces of the window tests: messages collected instead of shown,
// the controls by id, and the settings file of the test's private session.
#pragma once

#include "app/dialog.h"
#include "app/messages.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>

#include <memory>

// Collects every message while it lives.
struct MessageLog {
    QStringList texts;
    MessageLog() {
        set_message_sink([this](QWidget*, const QString& text) { texts.append(text); });
    }
    ~MessageLog() { set_message_sink(MessageSink()); }
};

inline QLineEdit* edit(const CTesselWebToolDlg& d, int id) {
    return qobject_cast<QLineEdit*>(d.control(id));
}
inline QCheckBox* box(const CTesselWebToolDlg& d, int id) {
    return qobject_cast<QCheckBox*>(d.control(id));
}
inline QPushButton* button(const CTesselWebToolDlg& d, int id) {
    return qobject_cast<QPushButton*>(d.control(id));
}
inline QLineEdit* server_edit(const CTesselWebToolDlg& d) {
    return d.findChild<QLineEdit*>(QStringLiteral(IDC_SERVER_NAME));
}

// Raw text of the settings file ("" when there is none).
QString settings_file_text();

// Removes the settings file and the autostart entry.
void forget_settings();

// Writes the settings file with these [General] lines.
void write_settings_file(const QString& general_lines);
