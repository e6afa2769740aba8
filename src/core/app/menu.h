#pragma once
#include <string>
#include <vector>

#include "core/app/app_handle.h"

// The native menu: its items, and what choosing one does.
namespace kl::menu {

struct Item {
    std::string id;     // empty for a separator
    std::string label;
};
struct Submenu {
    std::string label;
    std::vector<Item> items;
};

// "ファイル" then "ヘルプ", in menu-bar order.
const std::vector<Submenu>& menu_bar();

// The maker's pages the help items open (the same ones the page's shell commands open).
extern const char* const kProductPageUrl;
extern const char* const kSoftwarePageUrl;

// Carries out a chosen item; ids are compared exactly. Failures are dropped.
void on_menu_event(AppHandle& app, const std::string& id);

}  // namespace kl::menu
