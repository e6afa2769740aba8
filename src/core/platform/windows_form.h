#pragma once
// The Windows form of the system queries in sysinfo.h: PowerShell run without a console
// ("-NoProfile", "-NonInteractive", "-Command", script; the process scan without
// "-NonInteractive"), standard output read as UTF-8 and trimmed. Kept here for the
// Windows build; the Linux build reads /proc and /sys and produces the same output text.
namespace kl::platform::windows_form {

// Adapter names joined by ";;".
inline constexpr const char* kAdapterQuery =
    R"ps($g = (Get-CimInstance Win32_VideoController -ErrorAction SilentlyContinue).Name; if ($g) { [string]::Join(';;', @($g)) } else { '' })ps";
// "now,pTot,pFree,vTot,vFree,pfInit,pfMax".
inline constexpr const char* kMemoryQuery =
    R"ps($os = Get-CimInstance Win32_OperatingSystem; $pf = Get-CimInstance Win32_PageFileSetting -ErrorAction SilentlyContinue | Select-Object -First 1; $now = Get-Date -Format "yyyy-MM-dd HH:mm:ss"; $pTot = [math]::Round($os.TotalVisibleMemorySize/1MB, 2); $pFree = [math]::Round($os.FreePhysicalMemory/1MB, 2); $vTot = [math]::Round($os.TotalVirtualMemorySize/1MB, 2); $vFree = [math]::Round($os.FreeVirtualMemory/1MB, 2); $pfInit = if ($pf -and $pf.InitialSize) { $pf.InitialSize } else { 0 }; $pfMax  = if ($pf -and $pf.MaximumSize) { $pf.MaximumSize } else { 0 }; [string]::Join(',', @($now, $pTot, $pFree, $vTot, $vFree, $pfInit, $pfMax)))ps";
// Highest positive 3D-engine utilisation, rounded, or 0.
inline constexpr const char* kGpuLoadQuery =
    R"ps(try { $s = (Get-Counter '\GPU Engine(*engtype_3D)\Utilization Percentage' -ErrorAction SilentlyContinue).CounterSamples; if ($s) { $m = ($s | Where-Object { $_.CookedValue -gt 0 } | Measure-Object -Property CookedValue -Maximum).Maximum; if ($m) { [math]::Round($m) } else { 0 } } else { 0 } } catch { 0 })ps";
// Process records as JSON (object or array of objects).
inline constexpr const char* kProcessQuery =
    R"ps(Get-CimInstance Win32_Process | Select-Object ProcessId, ExecutablePath, CommandLine | ConvertTo-Json -Compress)ps";
// The installer's console: cmd.exe with this raw argument around the two path texts.
inline constexpr const char* kInstallerStartPrefix =
    R"(/c start "ComfyUI カスタムノード依存パッケージ インストール" cmd.exe /c "")";
inline constexpr const char* kInstallerStartMiddle = R"(" ")";
inline constexpr const char* kInstallerStartSuffix = R"(" & timeout /t 5")";
// The memory warning's remedy steps through the page-file dialog; {V} is the suggested
// maximum in MB.
inline constexpr const char* kVirtualMemoryRemedyLines[] = {
    "2. Windows の「仮想メモリ（ページングファイル）」を拡大する",
    "① Win + R キーを押し「sysdm.cpl」と入力して実行",
    "②「詳細設定」タブ > パフォーマンスの「設定」ボタンをクリック",
    "③「詳細設定」タブ > 仮想メモリの「変更」ボタンをクリック",
    "④「すべてのドライブのページング ファイルのサイズを自動的に管理する」のチェックを外す",
    "⑤「カスタム サイズ」を選択し、最大サイズに「{V}」(MB)、またはそれ以上の数を設定して「設定」をクリック",
    "⑥ PCを再起動する",
};

}  // namespace kl::platform::windows_form
