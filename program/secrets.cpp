// Keeping a password out of core dumps, process-wide.
#include "program/program.h"

#include <sys/prctl.h>
#include <sys/resource.h>

void process_keep_secrets() {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}
