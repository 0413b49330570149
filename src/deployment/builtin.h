// The built-in playbooks, carried inside the program: linux.yaml (nginx, Apache), windows.yaml
// (IIS), iwmc.yaml (Canon IWMC) and the two PaperCut MF phases.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tarnwick::deployment {

// The content of the built-in playbook with this file name ("linux.yaml"), or none.
std::optional<std::string_view> BuiltinPlaybook(std::string_view name);

// The file names of every built-in playbook, in byte order.
std::vector<std::string_view> BuiltinPlaybookNames();

}  // namespace tarnwick::deployment
