#pragma once

// Declared-once JSON records: a record lists its fields once (key and
// member, in the order its JSON form writes them) and gets decoding,
// type checks and encoding from here. Every field is optional: an absent
// or null key decodes as none and encodes as null; a value of the wrong
// JSON type fails the decode with the key named. Any thread; no state.
//
//   struct Track { std::optional<int64_t> index;
//     static constexpr auto fields() { return std::make_tuple(field("track_index", &Track::index)); } };
//   auto track = decodeRecord<Track>(json);   // std::expected<Track, std::string>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace app {

using Json = nlohmann::ordered_json;

// The optional fields every record is made of.
using OptText = std::optional<std::string>;
using OptInt = std::optional<int64_t>;
using OptBool = std::optional<bool>;

// A boolean that the service writes as an integer (1 is true) or a boolean,
// and that is written back as 1 or 0.
struct Flag {
    bool value = false;
    bool operator==(const Flag&) const = default;
};

// Any JSON object, kept as it is.
struct AnyObject {
    Json value;
};

template <class R, class M>
struct FieldDef {
    const char* key;
    M R::*member;
    bool encoded = true;
};

template <class R, class M>
constexpr FieldDef<R, M> field(const char* key, M R::*member) {
    return {key, member, true};
}
// Read and type-checked, never written.
template <class R, class M>
constexpr FieldDef<R, M> readOnly(const char* key, M R::*member) {
    return {key, member, false};
}

template <class R>
std::expected<R, std::string> decodeRecord(const Json& json);
template <class R>
Json encodeRecord(const R& record);

namespace record_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
std::expected<T, std::string> decodeValue(const Json& json, const char* key) {
    const auto wrong = [key](const char* want) {
        return std::unexpected(std::string("\"") + key + "\" is not " + want);
    };
    if constexpr (std::is_same_v<T, std::string>) {
        if (!json.is_string()) return wrong("a text");
        return json.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!json.is_boolean()) return wrong("a boolean");
        return json.get<bool>();
    } else if constexpr (std::is_same_v<T, int64_t>) {
        if (!json.is_number_integer()) return wrong("an integer");
        return json.get<int64_t>();
    } else if constexpr (std::is_same_v<T, double>) {
        if (!json.is_number()) return wrong("a number");
        return json.get<double>();
    } else if constexpr (std::is_same_v<T, Flag>) {
        if (json.is_boolean()) return Flag{json.get<bool>()};
        if (json.is_number_integer()) return Flag{json.get<int64_t>() == 1};
        return wrong("a flag");
    } else if constexpr (std::is_same_v<T, AnyObject>) {
        if (!json.is_object()) return wrong("an object");
        return AnyObject{json};
    } else if constexpr (IsVector<T>::value) {
        if (!json.is_array()) return wrong("a list");
        T out;
        for (const Json& element : json) {
            auto item = decodeValue<typename T::value_type>(element, key);
            if (!item) return std::unexpected(item.error());
            out.push_back(std::move(*item));
        }
        return out;
    } else {
        if (!json.is_object()) return wrong("an object");
        auto nested = decodeRecord<T>(json);
        if (!nested) return std::unexpected(std::string(key) + "." + nested.error());
        return nested;
    }
}

template <class T>
Json encodeValue(const T& value) {
    if constexpr (std::is_same_v<T, Flag>) {
        return value.value ? 1 : 0;
    } else if constexpr (std::is_same_v<T, AnyObject>) {
        return value.value;
    } else if constexpr (IsVector<T>::value) {
        Json list = Json::array();
        for (const auto& element : value) list.push_back(encodeValue(element));
        return list;
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, int64_t> ||
                         std::is_same_v<T, double>) {
        return value;
    } else {
        return encodeRecord(value);
    }
}

}  // namespace record_detail

template <class R>
std::expected<R, std::string> decodeRecord(const Json& json) {
    if (!json.is_object()) return std::unexpected(std::string("the record is not an object"));
    R record{};
    std::string failure;
    std::apply(
        [&](const auto&... def) {
            (
                [&] {
                    if (!failure.empty()) return;
                    const auto it = json.find(def.key);
                    if (it == json.end() || it->is_null()) return;
                    using M = std::remove_cvref_t<decltype(record.*(def.member))>;
                    if constexpr (record_detail::IsOptional<M>::value) {
                        auto value = record_detail::decodeValue<typename M::value_type>(*it, def.key);
                        if (value) {
                            record.*(def.member) = std::move(*value);
                        } else {
                            failure = value.error();
                        }
                    } else {
                        auto value = record_detail::decodeValue<M>(*it, def.key);
                        if (value) {
                            record.*(def.member) = std::move(*value);
                        } else {
                            failure = value.error();
                        }
                    }
                }(),
                ...);
        },
        R::fields());
    if (!failure.empty()) return std::unexpected(failure);
    return record;
}

template <class R>
Json encodeRecord(const R& record) {
    Json json = Json::object();
    std::apply(
        [&](const auto&... def) {
            (
                [&] {
                    if (!def.encoded) return;
                    const auto& value = record.*(def.member);
                    using M = std::remove_cvref_t<decltype(value)>;
                    if constexpr (std::is_same_v<M, std::optional<Flag>>) {
                        json[def.key] = value && value->value ? 1 : 0;  // an absent flag is false
                    } else if constexpr (record_detail::IsOptional<M>::value) {
                        json[def.key] = value ? record_detail::encodeValue(*value) : Json(nullptr);
                    } else {
                        json[def.key] = record_detail::encodeValue(value);
                    }
                }(),
                ...);
        },
        R::fields());
    return json;
}

}  // namespace app
