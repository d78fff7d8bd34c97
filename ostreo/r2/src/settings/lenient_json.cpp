/*
 * Turns a JSON text into an object through nlohmann's SAX events, so that a broken text still
 * yields its finished top-level members. The root object has no frame of its own: its members go
 * straight into result, while a nested container is built in a frame on a stack and moves into its
 * parent when it closes. Whatever is still on the stack when the parse stops is dropped with the
 * handler.
 */
#include "ostreo/r2/src/settings/lenient_json.h"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velora {
namespace {

using json = nlohmann::json;

// Builds the top-level object member by member; a member is committed only
// once its value is complete, so an error leaves the finished ones in place.
class LenientObjectSax : public nlohmann::json_sax<json> {
public:
    // For {"a":1,"b":{"c":2 this ends as {"a":1}, because b was still on the frame stack when the
    // text ran out.
    json result = json::object();

    bool null() override { return scalar(json(nullptr)); }
    bool boolean(bool v) override { return scalar(json(v)); }
    bool number_integer(number_integer_t v) override { return scalar(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(json(v)); }
    bool string(string_t& v) override { return scalar(json(std::move(v))); }
    // JSON text raises no binary event; the base class declares it pure virtual, so it needs a
    // body.
    bool binary(binary_t& v) override { return scalar(json::binary(std::move(v))); }

    bool start_object(std::size_t) override { return open(json::object()); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        if (frames_.empty()) {
            rootKey_ = std::move(k);
        } else {
            frames_.back().pendingKey = std::move(k);
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct Frame {
        json value;
        std::string keyInParent;
        // Last key read inside this container; unused while the container is an array.
        std::string pendingKey;
    };

    bool scalar(json v) {
        if (!inRoot_) return false;  // the text is not an object
        place(std::move(v));
        return true;
    }

    bool open(json container) {
        if (!inRoot_) {
            // Only an object may be the root: for [1,2,3] this false stops the parse and result
            // stays {}.
            if (rootDone_ || !container.is_object()) return false;
            inRoot_ = true;
            return true;
        }
        std::string keyInParent = frames_.empty() ? rootKey_ : frames_.back().pendingKey;
        frames_.push_back(Frame{std::move(container), std::move(keyInParent), {}});
        return true;
    }

    bool close() {
        if (frames_.empty()) {
            inRoot_ = false;
            rootDone_ = true;
            return true;
        }
        Frame done = std::move(frames_.back());
        // Pop before looking at the parent: back() is then the enclosing container, and an empty
        // stack means the root.
        frames_.pop_back();
        if (frames_.empty()) {
            // A repeated key replaces the earlier member, but only once the later value is
            // complete.
            result[done.keyInParent] = std::move(done.value);
        } else {
            Frame& parent = frames_.back();
            if (parent.value.is_array()) {
                parent.value.push_back(std::move(done.value));
            } else {
                parent.value[done.keyInParent] = std::move(done.value);
            }
        }
        return true;
    }

    void place(json v) {
        if (frames_.empty()) {
            result[rootKey_] = std::move(v);
        } else if (frames_.back().value.is_array()) {
            frames_.back().value.push_back(std::move(v));
        } else {
            frames_.back().value[frames_.back().pendingKey] = std::move(v);
        }
    }

    bool inRoot_ = false;
    bool rootDone_ = false;
    std::string rootKey_;
    std::vector<Frame> frames_;
};

}  // namespace

json readJsonObjectLenient(std::string_view text) {
    LenientObjectSax sax;
    try {
        json::sax_parse(text.begin(), text.end(), &sax);
    } catch (...) {
        // Unreachable with this handler; a reader must never take the caller down.
    }
    // result is a member of sax, so without std::move it would be copied.
    return std::move(sax.result);
}

}  // namespace velora
