#include "core/platform/dialogs.h"
#include "core/platform/win32_internal.h"

namespace kl::platform {
namespace {

// The system's own boxes: no owner window, modal only to the calling thread.
class SystemBoxes : public MessageBoxes {
  public:
    void warning(const std::string& title, const std::string& text) override {
        ::MessageBoxW(nullptr, win32::widen(text).c_str(), win32::widen(title).c_str(), MB_OK | MB_ICONWARNING);
    }
    bool confirm_topmost(const std::string& title, const std::string& text) override {
        return ::MessageBoxW(nullptr, win32::widen(text).c_str(), win32::widen(title).c_str(),
                             MB_OKCANCEL | MB_ICONINFORMATION | MB_TOPMOST) == IDOK;
    }
};

}  // namespace

std::unique_ptr<MessageBoxes> make_system_message_boxes() { return std::make_unique<SystemBoxes>(); }

}  // namespace kl::platform
