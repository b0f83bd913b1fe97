#include "framework/strict_json.h"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qor {
namespace {

// Builds the value through the reader's event interface, so that a member given twice stops
// the reading.
class StrictJsonBuilder {
public:
    Json root;
    std::string error;  // the reader's description when reading stopped

    bool null() { return place(Json(nullptr)); }
    bool boolean(bool v) { return place(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return place(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return place(Json(v)); }
    bool number_float(Json::number_float_t v, const std::string&) { return place(Json(v)); }
    bool string(std::string& v) { return place(Json(std::move(v))); }
    bool binary(Json::binary_t&) { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& name) {
        Container& c = open_.back();
        if (!c.names.insert(name).second) return fail("duplicate field `" + name + "`");
        // Appended directly: the object's own insertion looks for the name first, which makes
        // a large object quadratic.
        auto& members = c.value->get_ref<Json::object_t&>();
        members.emplace_back(std::move(name), Json());
        member_ = &members.back().second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
        // Without the bracketed exception name in front: "parse error at line 1, column 3: …".
        std::string_view text = e.what();
        if (!text.empty() && text.front() == '[') {
            if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
        }
        return fail(std::string(text));
    }

private:
    struct Container {
        Json* value;
        std::unordered_set<std::string> names;  // members so far, for objects
    };
    std::vector<Container> open_;  // innermost last
    Json* member_ = nullptr;       // the slot the last key named

    // Puts a value where the text has it: the root, the next array item or the named member.
    Json* insert(Json&& v) {
        if (open_.empty()) {
            root = std::move(v);
            return &root;
        }
        Json& parent = *open_.back().value;
        if (parent.is_array()) {
            auto& items = parent.get_ref<Json::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        *member_ = std::move(v);
        return member_;
    }
    bool place(Json v) {
        insert(std::move(v));
        return true;
    }
    bool open(Json empty) {
        if (open_.size() >= kMaxJsonDepth)
            return fail("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
        Json* slot = insert(std::move(empty));
        open_.push_back({slot, {}});
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }
    bool fail(std::string description) {
        if (error.empty()) error = std::move(description);
        return false;
    }
};

}  // namespace

Result<Json> read_json_strict(std::string_view text) {
    StrictJsonBuilder builder;
    if (!Json::sax_parse(text.begin(), text.end(), &builder) || !builder.error.empty())
        return fail(builder.error.empty() ? "unreadable JSON" : builder.error);
    return std::move(builder.root);
}

}  // namespace qor
