// The remembered password in the desktop's secret service (through
// QtKeychain, libsecret underneath), never in the settings file. Each call
// waits for the service's answer (at most PASSWORD_STORE_WAIT_MS) in a local
// event loop that takes no user input. Window thread only.
#pragma once

#include <QString>

enum {
    PASSWORD_STORE_WAIT_MS = 10000,
};

enum {
    PASSWORD_STORE_OK = 0,
    PASSWORD_STORE_NOT_FOUND = 1,       // read: nothing stored; erase: nothing to erase
    PASSWORD_STORE_UNAVAILABLE = -1,    // no secret service answered, or it refused
};

// The stored password into *password.
int password_store_read(QString* password);

int password_store_write(const QString& password);

int password_store_erase();
