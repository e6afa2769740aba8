#pragma once
// The Windows names this program uses, mapped on Linux in one place:
//   %USERPROFILE%                    -> $USERPROFILE, else $HOME
//   %LOCALAPPDATA%                   -> $LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share
//   %USERPROFILE%\AppData\Local\Programs\Python\Python31N\python.exe
//                                    -> ~/.local/share/Programs/Python/Python31N/bin/python3
//   ...\anaconda3\python.exe         -> ~/anaconda3/bin/python3 (miniconda3 likewise)
//   <venv>\Scripts\python.exe        -> <venv>/bin/python3
//   <pkg>\python_embeded\python.exe  -> <pkg>/python_embeded/bin/python3
//   python.exe (name test)           -> python, python3, python3.N
//   where.exe python                 -> PATH searched in-process for python, then python3
//   bare "python" as last resort     -> "python3" (Debian has no python command)
//   C:\, D:\, E:\ portable packages  -> no drive letters: skipped
//   Win32_Process scan for main.py   -> /proc/<pid>/cmdline and /proc/<pid>/exe
//   ComfyUI Desktop ComfyUI.exe      -> <local app data>/Programs/@comfyorgcomfyui-electron/ComfyUI
//   install_requirements.bat         -> ComfyUI/custom_nodes/install_requirements.sh, run by sh
//   cmd.exe start "title" ...        -> x-terminal-emulator -e <run script>, else detached
//                                       with output appended to <settings>/install_requirements.log
//   CREATE_NO_WINDOW                 -> own process group, stdin /dev/null (process.h)
//   job object, kill on close        -> subreaper guard process (job.h)
//   MessageBoxW                      -> MessageBoxes (dialogs.h)
//   PowerShell/CIM queries           -> /proc, /sys/class/drm (sysinfo.h)
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kl::platform {

std::optional<std::string> user_profile_dir();
std::optional<std::string> local_app_data_dir();

// The last-resort interpreter command name.
inline constexpr const char* kFallbackPython = "python3";
// Interpreter inside a virtual environment folder.
std::filesystem::path venv_python(const std::filesystem::path& venv_dir);
// Interpreter of a portable package folder (python_embeded).
std::filesystem::path embedded_python(const std::filesystem::path& package_dir);

// True when the file name (last component, case-insensitive) is a Python interpreter:
// python, python3, python3.N (and python.exe, python3.exe for Windows-made paths).
bool is_python_name(std::string_view path);

// Path of the running executable, when it can be read.
std::optional<std::filesystem::path> executable_path();

}  // namespace kl::platform
