#pragma once

// The values that travel on method and event channels, as the standard
// method codec carries them: null, flags, 32- and 64-bit integers, doubles,
// texts, lists and maps with text keys. The integer widths stay apart (a
// receiver can tell an int32 "duration" from an int64 "extra"). A plain value
// type: copy freely, no thread affinity.
//
//   Value v = ValueMap{{"textureId", Value(int64_t{7})}};
//   if (const int64_t* id = v.find("textureId")->asInt64()) ...

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace embedding {

class Value;
using ValueList = std::vector<Value>;
using ValueMap = std::map<std::string, Value>;

class Value {
public:
    using Variant = std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, ValueList, ValueMap>;

    Value() = default;
    Value(bool flag) : _v(flag) {}
    Value(int32_t number) : _v(number) {}
    Value(int64_t number) : _v(number) {}
    Value(double number) : _v(number) {}
    Value(const char* text) : _v(std::string(text)) {}
    Value(std::string text) : _v(std::move(text)) {}
    Value(ValueList list) : _v(std::move(list)) {}
    Value(ValueMap map) : _v(std::move(map)) {}

    bool isNull() const { return std::holds_alternative<std::monostate>(_v); }
    const bool* asBool() const { return std::get_if<bool>(&_v); }
    const int32_t* asInt32() const { return std::get_if<int32_t>(&_v); }
    const int64_t* asInt64() const { return std::get_if<int64_t>(&_v); }
    const double* asDouble() const { return std::get_if<double>(&_v); }
    const std::string* asString() const { return std::get_if<std::string>(&_v); }
    const ValueList* asList() const { return std::get_if<ValueList>(&_v); }
    const ValueMap* asMap() const { return std::get_if<ValueMap>(&_v); }
    bool isNumber() const { return asInt32() || asInt64() || asDouble(); }

    // The entry under `key` when this is a map holding it, else null.
    const Value* find(const std::string& key) const;

    const Variant& variant() const { return _v; }
    bool operator==(const Value& other) const { return _v == other._v; }

    // A readable form for logs and test messages: 7 (int32), 7L (int64),
    // 7.5, "text", [..], {"k": ..}.
    std::string debugString() const;

private:
    Variant _v;
};

}  // namespace embedding
