// Exit statuses of tesselweb and tessel-gateway, one table for both, so that
// scripts, service managers and the manual pages read the same numbers.
// tessel-gateway uses only the first three: it never gives up on the
// rendezvous service, and gateways and passwords are the tool's concern.
#pragma once

enum ExitStatus {
    EXIT_STOPPED = 0,               // stopped by SIGINT or SIGTERM (or finished: --help, --version)
    EXIT_FAILED = 1,                // any failure not named below
    EXIT_USAGE = 2,                 // bad options or input: malformed or IPv6 --server, a password
                                    // longer than 31 bytes, an unreadable password file, a missing or
                                    // empty --allow; restarting does not help
    EXIT_SERVER_UNREACHABLE = 3,    // the rendezvous server did not answer within --connect-timeout
    EXIT_GATEWAY_OFFLINE = 4,       // the rendezvous service does not know the gateway as online
    EXIT_PASSWORD_REFUSED = 5,      // the gateway refused the password, or the secure login failed
    EXIT_LINK_LOST = 6,             // the link to the gateway failed after it was up, or a frame
                                    // failed its authentication check
    EXIT_NOT_SECURE = 7,            // the secure login was required and the gateway did not offer it
};
