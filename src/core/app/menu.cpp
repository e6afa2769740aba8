/*
 * Holds the menu's fixed contents and maps a chosen item's id to an exit, an event for the page or
 * a web address to open.
 */
#include "core/app/menu.h"

#include <nlohmann/json.hpp>

#include "core/version/version_check.h"

namespace kl::menu {

// Built on first use and kept until exit, so the returned reference stays valid.
const std::vector<Submenu>& menu_bar() {
    static const std::vector<Submenu> bar{
        {"ファイル", {{"settings", "設定..."}, {"", ""}, {"quit", "終了"}}},
        {"ヘルプ",
         {{"manual", "ヘルプ・マニュアル"}, {"get-latest-info", "最新情報の取得"}, {"", ""}, {"about", "製品情報"}}},
    };
    return bar;
}

// Ids must match those in menu_bar(); an unknown or empty id does nothing.
void on_menu_event(AppHandle& app, const std::string& id) {
    if (id == "quit") {
        app.exit(0);
    } else if (id == "about") {
        app.emit("menu-about", nullptr);
    } else if (id == "settings") {
        app.emit("menu-settings", nullptr);
    } else if (id == "manual") {
        app.open_url(version::product_page_url());
    } else if (id == "get-latest-info") {
        app.open_url(version::software_page_url());
    }
}

}  // namespace kl::menu
