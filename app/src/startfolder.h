// The folder a start from the desktop menu works in.  A launcher starts the
// program in a folder of its own choosing; kordavex.cfg and the save dialog
// must not land wherever that is.
#pragma once

#include <optional>
#include <string>

namespace kdx::ui {

// The option the desktop entry passes.
inline constexpr const char *kMenuStartOption = "--menu-start";

// $HOME/kordavex (the password database's home when HOME is unset).
std::string menu_start_folder();

// Makes `folder` the working directory: creates it with mode 0700 when
// missing, and refuses a symbolic link, anything but a directory, a folder
// of another user and one that group or others may write to, where someone
// else could plant or swap kordavex.cfg.  Returns the reason on refusal;
// the working directory is then unchanged.
std::optional<std::string> enter_private_folder(const std::string &folder);

// Called first in main: without --menu-start it does nothing and returns
// -1.  With it, the option is taken out of argv (Qt and the option parser
// never see it) and the menu-start folder becomes the working directory;
// -1 then means carry on.  If the folder is refused, the reason goes to
// stderr and to a message box, and the exit status is returned.
int take_menu_start(int &argc, char **argv);

} // namespace kdx::ui
