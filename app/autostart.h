// Start at log-on: an XDG autostart entry TesselWebTool.desktop under
// $XDG_CONFIG_HOME/autostart whose Exec names this program's executable by
// its full path. An entry naming another path (a copy elsewhere) does not
// count as set. Window thread only.
#pragma once

#include <QString>

QString autostart_entry_path();

// The Exec value that starts exactly this program: the path quoted and
// escaped as desktop entries require.
QString autostart_exec_value(const QString& program);

// Whether an Exec value (as written in the file) starts exactly program, with
// no arguments.
bool autostart_exec_names(const QString& exec_value, const QString& program);

// This executable's full path.
QString autostart_program();

// 1 when the entry was written, 0 when it could not be.
int SetAutostart();

// Removes the entry (a missing one is fine).
void ClearAutostart();

// 1 when the entry starts exactly this executable, else 0.
int IsAutostartSet();
