#pragma once
// The Windows names this program uses, mapped on Linux in one place:
//   %USERPROFILE%                    -> $USERPROFILE, else $HOME
//   %LOCALAPPDATA%                   -> $LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share
//   %USERPROFILE%\AppData\Local\Programs\Python\Python31N\python.exe
//                                    -> ~/.local/share/Programs/Python/Python31N/bin/python3
//   ...\anaconda3\python.exe         -> ~/anaconda3/bin/python3 (miniconda3 likewise)
//   <venv>\Scripts\python.exe        -> <venv>/bin/python3
//   <pkg>\python_embeded\python.exe  -> <pkg>/python_embeded/bin/python3
//   the portable interpreter beside the script root (step 2) and the ComfyUI desktop
//   application's environments (step 5), i.e. ComfyUI's own Python
//                                    -> also <ComfyUI>/.venv/bin/python3, <ComfyUI>/venv/bin/python3
//                                       in each folder where app.py looks for ComfyUI (chosen
//                                       folder, running ComfyUI, beside the script root, current
//                                       folder, ~/ComfyUI, ~/comfy/ComfyUI), before the search path
//   python.exe (name test)           -> python, python3, python3.N
//   where.exe python                 -> PATH searched in-process for python, then python3
//   bare "python" as last resort     -> "python3" (Debian has no python command)
//   C:\, D:\, E:\ portable packages  -> no drive letters: skipped
//   Win32_Process scan for main.py   -> /proc/<pid>/cmdline and /proc/<pid>/exe
//   ComfyUI Desktop ComfyUI.exe      -> <local app data>/Programs/@comfyorgcomfyui-electron/ComfyUI
//   install_requirements.bat         -> <ComfyUI>/custom_nodes/install_requirements.sh, run by sh
//                                       inside custom_nodes; without one, the install_requirements.sh
//                                       shipped beside app.py
//   cmd.exe start "title" ...        -> x-terminal-emulator -e <run script> when there is a display;
//                                       else (or when the terminal fails) detached with output appended
//                                       to <settings>/install_requirements.log, and the answer says so
//   page file dialog (sysdm.cpl)     -> a swap file (swapon, fallocate, mkswap, /etc/fstab) (remedy.h)
//   Win32_PageFileSetting sizes      -> the first swap area of /proc/swaps
//   no desktop to show the window    -> no display: exit 101 with "running the application failed: ..."
//   a ComfyUI process found by Win32_Process
//                                    -> only one in our own network namespace (its loopback is ours)
//   CREATE_NO_WINDOW                 -> own process group, stdin /dev/null (process.h)
//   job object, kill on close        -> subreaper guard process (job.h)
//   MessageBoxW                      -> MessageBoxes (dialogs.h)
//   PowerShell/CIM queries           -> /proc, /sys/class/drm (sysinfo.h)
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl::platform {

std::optional<std::string> user_profile_dir();
std::optional<std::string> local_app_data_dir();

// The last-resort interpreter command name.
#ifdef _WIN32
inline constexpr const char* kFallbackPython = "python";
#else
inline constexpr const char* kFallbackPython = "python3";
#endif
// Interpreter inside a virtual environment folder.
std::filesystem::path venv_python(const std::filesystem::path& venv_dir);
// Interpreter of a portable package folder (python_embeded).
std::filesystem::path embedded_python(const std::filesystem::path& package_dir);
// The interpreter of a Python or Conda install folder.
std::filesystem::path installed_python(const std::filesystem::path& install_dir);
// The folder under a user's profile where per-user programs are installed.
std::filesystem::path user_programs_dir(const std::filesystem::path& profile);
// Folders outside the profile where the portable ComfyUI package is usually unpacked, in
// search order (none here: Linux has no drive letters).
std::vector<std::filesystem::path> portable_package_places();

// True when the file name (last component, case-insensitive) is a Python interpreter:
// python, python3, python3.N (and python.exe, python3.exe for Windows-made paths).
bool is_python_name(std::string_view path);

// What the system's search for "python" prints: one interpreter path a line (where.exe
// on Windows; the PATH searched in-process for python, then python3, here). Nothing when
// none is found or the search fails.
std::optional<std::string> where_python_output();

// Path of the running executable, when it can be read.
std::optional<std::filesystem::path> executable_path();
// The application's resource folder: <prefix>/share/<program name> for a program in
// <prefix>/bin (the Windows form is the executable's folder); nothing when the
// executable's path cannot be read.
std::optional<std::filesystem::path> resource_dir();

}  // namespace kl::platform
