// A child program for the Windows process tests:
//   win-child sleep <ms>                 sleeps
//   win-child exit <code> <out> <err>    writes <out> and <err>, exits with <code>
//   win-child args ...                   prints each argument as it arrived, one a line
//   win-child spawn <pid file>           starts "win-child sleep 60000", writes its pid, sleeps
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    std::wstring mode = argv[1];
    if (mode == L"sleep" && argc == 3) {
        ::Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
        return 0;
    }
    if (mode == L"exit" && argc == 5) {
        std::fputws(argv[3], stdout);
        std::fputws(argv[4], stderr);
        return static_cast<int>(std::wcstol(argv[2], nullptr, 10));
    }
    if (mode == L"args") {
        // UTF-8 out, so the test compares the texts it passed.
        for (int i = 2; i < argc; ++i) {
            int n = ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
            std::string s(static_cast<std::size_t>(n), '\0');
            ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, s.data(), n, nullptr, nullptr);
            std::printf("[%s]\n", s.c_str());
        }
        return 0;
    }
    if (mode == L"spawn" && argc == 3) {
        wchar_t self[MAX_PATH];
        ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring cmd = L"\"" + std::wstring(self) + L"\" sleep 60000";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!::CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
            return 3;
        if (FILE* f = _wfopen(argv[2], L"w")) {
            std::fprintf(f, "%lu", pi.dwProcessId);
            std::fclose(f);
        }
        ::Sleep(60000);
        return 0;
    }
    return 2;
}
