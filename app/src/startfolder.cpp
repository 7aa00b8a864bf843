#include "startfolder.h"

#include <QApplication>
#include <QMessageBox>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace kdx::ui {

std::string menu_start_folder() {
    std::string home;
    if (const char *h = std::getenv("HOME"); h != nullptr && h[0] == '/') home = h;
    else if (const passwd *pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) home = pw->pw_dir;
    else home = "/";
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return (home == "/" ? std::string() : home) + "/kordavex";
}

std::optional<std::string> enter_private_folder(const std::string &folder) {
    const auto why = [&folder](const std::string &what) { return folder + ": " + what; };
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return why(std::string("cannot be created (") + std::strerror(errno) + ")");
    // Opened without following a link in its last part, and checked and
    // entered through that one descriptor, so it cannot be swapped between.
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        struct stat st {};
        if (lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return why("is a symbolic link; the program works only in a real folder of your own");
        if (e == ENOTDIR) return why("is not a folder");
        return why(std::string("cannot be opened (") + std::strerror(e) + ")");
    }
    struct stat st {};
    std::optional<std::string> refused;
    if (fstat(fd, &st) != 0)
        refused = why(std::string("cannot be examined (") + std::strerror(errno) + ")");
    else if (st.st_uid != geteuid())
        refused = why("belongs to another user (uid " + std::to_string(st.st_uid) + ")");
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        refused = why("may be written by other users; make it your own with: chmod go-w '" + folder + "'");
    else if (fchdir(fd) != 0)
        refused = why(std::string("cannot be entered (") + std::strerror(errno) + ")");
    close(fd);
    return refused;
}

int take_menu_start(int &argc, char **argv) {
    bool menu = false;
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == kMenuStartOption) menu = true;
        else argv[out++] = argv[i];
    }
    argc = out;
    argv[argc] = nullptr;
    if (!menu) return -1;
    const std::string folder = menu_start_folder();
    const std::optional<std::string> refused = enter_private_folder(folder);
    if (!refused) return -1;
    const std::string text = "The folder for kordavex.cfg and the measurement files " + *refused + ".";
    std::fprintf(stderr, "kordavexinterface: %s\n", text.c_str());
    // Started from the menu, nobody reads stderr.
    QApplication app(argc, argv);
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Kordavex Measurements"), QString::fromLocal8Bit(text.c_str()),
                    QMessageBox::Ok);
    box.exec();
    return 1;
}

} // namespace kdx::ui
