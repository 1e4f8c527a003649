// The signed-in account's learning spaces and its default one; read from the cloud only.
#pragma once

#include <memory>
#include <vector>

#include "admin/answer.hpp"
#include "cloud/records.hpp"
#include "lib/json_writer.hpp"
#include "shell.hpp"

namespace quorvex::cloud {

extern const std::string_view get_user_spaces_query;
extern const std::string_view get_default_space_query;

// Optional members without a value are left out, not written as null.
void write_spaces_json(JsonWriter& w, const std::vector<Space>& spaces);

asio::awaitable<admin::CommandResult> cloud_spaces(std::shared_ptr<Shell> shell);
// The account's default space id, or null whenever the reply holds no text there.
asio::awaitable<admin::CommandResult> cloud_default_space(std::shared_ptr<Shell> shell);

}  // namespace quorvex::cloud
