/*
 * Reads the signed-in account's spaces and its default space from the cloud with two GraphQL
 * queries, and turns them into command answers. cloud_spaces requires the getUserSpaces member,
 * reads each element with read_space and writes the list through write_spaces_json.
 * cloud_default_space answers the default space text, or null.
 */
#include "cloud/spaces.hpp"

#include <utility>

#include "cloud/client.hpp"

namespace quorvex::cloud {

const std::string_view get_user_spaces_query =
    "\nquery GetUserSpaces {\n  getUserSpaces {\n    id name alias logo currentSpaceSessionId currentSpaceTermId\n  }\n}";
const std::string_view get_default_space_query = "\nquery GetDefaultSpace {\n  getUser { defaultSpace }\n}";

void write_spaces_json(JsonWriter& w, const std::vector<Space>& spaces) {
    w.begin_array();
    for (const auto& s : spaces) {
        w.begin_object();
        w.key("id").string(s.id);
        w.key("name").string(s.name);
        // Absent optional members are omitted, so a space with only an id and a name writes just
        // those two keys.
        if (s.alias) w.key("alias").string(*s.alias);
        if (s.logo) w.key("logo").string(*s.logo);
        if (s.currentSpaceSessionId) w.key("currentSpaceSessionId").string(*s.currentSpaceSessionId);
        if (s.currentSpaceTermId) w.key("currentSpaceTermId").string(*s.currentSpaceTermId);
        w.end_object();
    }
    w.end_array();
}

asio::awaitable<admin::CommandResult> cloud_spaces(std::shared_ptr<Shell> shell) {
    auto op = graphql_post(cloud_client(*shell), std::string(get_user_spaces_query), nlohmann::json::object());
    auto data = co_await std::move(op);
    if (!data) co_return fail(std::move(data.error()));
    // A reply without getUserSpaces fails the command rather than answering an empty list.
    auto list = required_member(*data, {"getUserSpaces"});
    if (!list) co_return fail(std::move(list.error()));
    auto spaces = json_read::list<Space>(*list, read_space);
    if (!spaces) co_return fail(std::move(spaces.error()));
    JsonWriter w;
    write_spaces_json(w, *spaces);
    co_return admin::JsonAnswer::written(w.take());
}

asio::awaitable<admin::CommandResult> cloud_default_space(std::shared_ptr<Shell> shell) {
    auto op = graphql_post(cloud_client(*shell), std::string(get_default_space_query), nlohmann::json::object());
    auto data = co_await std::move(op);
    if (!data) co_return fail(std::move(data.error()));
    // Unlike required_member, this lookup does not fail on a missing path, so an absent getUser,
    // an absent defaultSpace or a non-text value such as a number all answer null.
    const auto space = member(*data, {"getUser", "defaultSpace"});
    if (space && space->is_string()) co_return nlohmann::json(space->get<std::string>());
    co_return admin::JsonAnswer::null();
}

}  // namespace quorvex::cloud
