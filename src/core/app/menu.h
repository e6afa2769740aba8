#pragma once
#include <string>
#include <vector>

#include "core/runtime/app_handle.h"

// The native menu: its items, and what choosing one does.
namespace kl::menu {

struct Item {
    std::string id;  // empty for a separator
    std::string label;
};
struct Submenu {
    std::string label;
    std::vector<Item> items;
};

// "ファイル" then "ヘルプ", in menu-bar order.
const std::vector<Submenu>& menu_bar();

// Carries out a chosen item; ids are compared exactly. Failures are dropped.
// The help items open the maker's product and software pages (as the page's commands do).
void on_menu_event(AppHandle& app, const std::string& id);

}  // namespace kl::menu
