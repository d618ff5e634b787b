// Whether a password file is kept from other users.
#include "program/program.h"

#include <cstdio>
#include <sys/stat.h>

std::string password_file_exposure(int fd, const std::string& path) {
    struct stat st;
    // Devices and pipes (/dev/stdin, a shell's <(...)) are not kept files.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return "";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    const char* who = (st.st_mode & S_IROTH) ? "others" : "its group";
    return "the password file " + path + " can be read by " + who + " (mode " + mode + "); chmod 600 " + path;
}
