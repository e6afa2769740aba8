#pragma once
// The Windows names this program uses, mapped on Linux in one place:
//   USERPROFILE                      -> $USERPROFILE, else $HOME
//   LOCALAPPDATA                     -> $LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share
//   python.exe                       -> python / python3 / python3.N
//   <venv>\Scripts\python.exe        -> <venv>/bin/python3
//   where.exe python                 -> PATH search for python, then python3 (in-process)
//   bare "python" as last resort     -> "python3" (Debian has no python command)
//   Win32_Process scan for main.py   -> /proc/<pid>/cmdline and /proc/<pid>/exe
//   C:\, D:\, E:\ portable packages  -> not applicable (no drive letters): skipped
//   cmd.exe start "title" ...        -> x-terminal-emulator -T title -e ..., else detached
//                                       with output to a log file
//   PowerShell/CIM queries           -> /proc, /sys/class/drm (see sysinfo.h)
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
