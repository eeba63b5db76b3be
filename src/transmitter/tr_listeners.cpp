// The transmitter's listener list and chat approval (members of
// transmitter_processor_t).
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "transmitter/transmitter_processor.h"

namespace {

using json = nlohmann::json;

// A text field of a service message; empty when missing or not a text, so a
// malformed message never throws.
std::string text_field(const json& msg, const char* key) {
    if (!msg.is_object()) return std::string();
    const auto it = msg.find(key);
    return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An integer field, or `fallback` when missing or not a number.
int32_t int_field(const json& msg, const char* key, int32_t fallback) {
    if (!msg.is_object()) return fallback;
    const auto it = msg.find(key);
    if (it == msg.end() || !it->is_number()) return fallback;
    const double v = it->get<double>();
    // The negated range test also fails for NaN. Values in range are truncated toward zero, so 3.9
    // gives 3.
    if (!(v >= INT32_MIN && v <= INT32_MAX)) return fallback;
    return static_cast<int32_t>(v);
}

// The name alone below two connections, else "Ann (3)".
std::string listener_label(const std::string& name, int32_t instances) {
    // ("Ann", 1) gives "Ann"; ("Ann", 3) gives "Ann (3)".
    if (instances < 2) return name;
    return name + " (" + std::to_string(instances) + ")";
}

using users_t = std::vector<std::shared_ptr<user_t>>;

users_t::iterator find_user(users_t& users, const std::string& id) {
    // An exact id match by linear search; returns end() when nothing matches.
    return std::find_if(users.begin(), users.end(), [&](const auto& u) { return u->user_web_id == id; });
}

}  // namespace

void transmitter_processor_t::notify_users_list_changed() {
    if (tr_gui_it* g = gui()) g->notify_users_list_changed();
}

void transmitter_processor_t::on_chat_message(const json& message) {
    if (!message.is_object()) return;
    const std::string type = text_field(message, "message_type");
    // The session stored its own identity and the approval flag before it
    // forwarded the message.
    if (type == "s2a_chat_introduce" || type == "s2p_chat_request_authorization") return;
    const chat_state_t chat = get_chat_state();
    // The transmitter's own id is kept in the chat state's text. When its own entry shows more
    // than one connection, a fresh user list is requested.
    const bool own = !chat.text.empty() && text_field(message, "user_web_id") == chat.text;
    if (own) {
        const auto n = message.find("num_instances");
        if (type == "s2a_chat_alter_user" && n != message.end() && n->is_number() && n->get<double>() > 1)
            send_chat_message(json{{"message_type", "a2s_chat_list_users"}}.dump());
        return;
    }
    if (type == "s2a_chat_new_user")
        on_chat_new_user(message);
    else if (type == "s2a_chat_alter_user")
        on_chat_alter_user(message);
    else if (type == "s2a_chat_list_users") {
        // A list is applied only while approval is on; any type not handled here is ignored.
        if (chat.request_authorization) on_chat_list_users(message);
    } else if (type == "s2a_chat_user_disconnected")
        on_chat_user_disconnected(message);
}

void transmitter_processor_t::on_chat_new_user(const json& msg) {
    // The new entry holds only its id; name, count and label stay empty until a list or an alter
    // message fills them. An empty id is added too.
    auto user = std::make_shared<user_t>();
    user->user_web_id = text_field(msg, "user_web_id");
    {
        std::unique_lock<std::shared_mutex> l(users_lock);
        users.push_back(std::move(user));
    }
    notify_users_list_changed();
    // On the GUI thread: opening a video file holds the video lock for a
    // while, and the network thread that brought the listener must not wait.
    run_on_gui_thread([](transmitter_processor_t& self) { self.announce_video_format_again(); });
}

void transmitter_processor_t::on_chat_user_disconnected(const json& msg) {
    const std::string id = text_field(msg, "user_web_id");
    {
        std::unique_lock<std::shared_mutex> l(users_lock);
        // Only the first entry with the id is removed. An unknown id changes nothing, but the GUI
        // is still notified.
        const auto it = find_user(users, id);
        if (it != users.end()) users.erase(it);
    }
    notify_users_list_changed();
}

void transmitter_processor_t::on_chat_list_users(const json& msg) {
    static const json no_users = json::array();
    const auto listed = msg.is_object() ? msg.find("users") : msg.end();
    // A missing or non-array "users" field gives an empty list: nothing changes, but the GUI is
    // still notified.
    const json& list = listed != msg.end() && listed->is_array() ? *listed : no_users;
    const bool approval = get_chat_state().request_authorization;
    {
        std::unique_lock<std::shared_mutex> l(users_lock);
        for (const json& element : list) {
            const std::string role = text_field(element, "role");
            // Entries with no role, and the transmitter's own entry, are skipped. Listed ids are
            // added or updated, and entries missing from the list are kept.
            if (role.empty() || role == "transmitter") continue;
            const std::string id = text_field(element, "user_web_id");
            const int32_t instances = int_field(element, "num_instances", 1);
            const auto meta = element.is_object() ? element.find("user_meta") : element.end();
            std::string name = meta != element.end() ? text_field(*meta, "display_name") : std::string();
            if (name.empty()) name = "Unknown";
            auto it = find_user(users, id);
            if (it == users.end()) {
                auto user = std::make_shared<user_t>();
                user->user_web_id = id;
                users.push_back(std::move(user));
                it = std::prev(users.end());
            }
            // A listener already there when the stream (re)connects is known
            // from the list alone: it shows its name and count at once.
            user_t& u = **it;
            u.display_name = name;
            u.num_instances = instances;
            u.label = listener_label(name, instances);
            // With approval off every listener counts as authorized. With approval on, the flag
            // changes only when the entry carries a boolean "auth_status".
            if (!approval) {
                u.authorized = true;
            } else {
                const auto status = element.is_object() ? element.find("auth_status") : element.end();
                if (status != element.end() && status->is_boolean()) u.authorized = status->get<bool>();
            }
        }
    }
    notify_users_list_changed();
}

void transmitter_processor_t::on_chat_alter_user(const json& msg) {
    const std::string id = text_field(msg, "user_web_id");
    const std::string new_id = text_field(msg, "new_user_web_id");
    const bool approval = get_chat_state().request_authorization;
    {
        std::unique_lock<std::shared_mutex> l(users_lock);
        auto a = find_user(users, id);
        if (a != users.end() && !new_id.empty() && new_id != id) {
            const auto b = find_user(users, new_id);
            if (b != users.end()) {
                // The listener came back under a new id and the service
                // merged the two: keep the newer entry with the older count.
                const std::shared_ptr<user_t> merged = *b;
                merged->num_instances = (*a)->num_instances;
                users.erase(a);
                a = find_user(users, new_id);
            }
        }
        if (a != users.end()) {
            user_t& u = **a;
            const auto meta = msg.is_object() ? msg.find("user_meta") : msg.end();
            if (meta != msg.end() && meta->is_object()) {
                const auto name = meta->find("display_name");
                if (name != meta->end() && name->is_string()) u.display_name = name->get<std::string>();
            }
            // The count from the message wins when it is present; otherwise the stored count,
            // merged or not, is kept.
            u.num_instances = int_field(msg, "num_instances", u.num_instances);
            if (approval) {
                const auto status = msg.find("auth_status");
                if (status != msg.end() && status->is_boolean()) u.authorized = status->get<bool>();
            } else {
                u.authorized = true;
            }
            u.label = listener_label(u.display_name, u.num_instances);
            // The new id is adopted last, so the lookups above still use the old one.
            if (!new_id.empty()) u.user_web_id = new_id;
        }
    }
    notify_users_list_changed();
}

json transmitter_processor_t::users_list_json() {
    json list;  // null while nobody listens
    std::shared_lock<std::shared_mutex> l(users_lock);
    for (const auto& u : users) list.push_back({{"user_name", u->label}, {"user_autorized", u->authorized}});
    return list;
}

void transmitter_processor_t::send_user_authorization(int32_t index) {
    std::shared_lock<std::shared_mutex> l(users_lock);
    // The index is the position in users_list_json's order; out-of-range indexes send nothing.
    if (index < 0 || static_cast<size_t>(index) >= users.size()) return;
    const user_t& u = *users[static_cast<size_t>(index)];
    const json message = {{"message_type", "p2s_chat_authorize_user"},
                          {"user_web_id", u.user_web_id},
                          {"decision", u.authorized ? "declined" : "allowed"}};
    send_chat_message(message.dump());
}

void transmitter_processor_t::clear_users() {
    {
        std::unique_lock<std::shared_mutex> l(users_lock);
        users.clear();
    }
    notify_users_list_changed();
}
