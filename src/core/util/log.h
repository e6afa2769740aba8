#pragma once
#include <string_view>

// Native log lines: one line each on standard error, "[Tag] text". The tagged
// helpers keep the tags in one place; their lines are read by users and tests.
namespace kl::log {
void line(std::string_view tag, std::string_view text);
// The desktop window itself: its page and the URL opener.
inline void window(std::string_view t) { line("Korvel", t); }
// The companion processes (app.py, llama-server): their start and end, the Python they
// run on and the script root.
inline void companion(std::string_view t) { line("Shell", t); }
inline void settings(std::string_view t) { line("Settings", t); }
inline void llm(std::string_view t) { line("LLM", t); }
inline void llm_error(std::string_view t) { line("LLM ERROR", t); }
inline void version(std::string_view t) { line("Version", t); }
inline void download(std::string_view t) { line("Download", t); }
inline void file(std::string_view t) { line("File", t); }
inline void translate(std::string_view t) { line("Translate", t); }
inline void translate_error(std::string_view t) { line("Translate ERROR", t); }
// A line whose text already carries its own tag (or none).
void raw(std::string_view text);
}  // namespace kl::log
