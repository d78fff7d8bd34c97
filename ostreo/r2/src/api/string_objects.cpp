/*
 * Copies text between C strings and the library's string objects; a failed lookup leaves the
 * caller's output objects untouched.
 */
#include "ostreo/r2/src/api/string_objects.h"

#include <iterator>

namespace r2 {

int StringImpl::setString(const char* text) {
    // A std::string must not be assigned from a null pointer.
    _text = text != nullptr ? text : "";
    return static_cast<int>(_text.size());
}

int StringMapImpl::setKeyValue(const char* key, const char* value) {
    if (key == nullptr || *key == '\0') return -1;
    // emplace leaves an existing entry alone, and 0 is returned either way.
    _map.emplace(key, value != nullptr ? value : "");
    return 0;
}

int StringMapImpl::getValue(const char* key, velora::IString& out) const {
    if (key == nullptr) return -1;
    auto it = _map.find(key);
    if (it == _map.end()) return -1;
    out.setString(it->second.c_str());
    return 0;
}

bool StringMapImpl::enumerate(int index, velora::IString& key, velora::IString& value) const {
    if (index < 0 || static_cast<size_t>(index) >= _map.size()) return false;
    // Map iterators advance one by one, so higher positions take longer to reach.
    auto it = std::next(_map.begin(), index);
    key.setString(it->first.c_str());
    value.setString(it->second.c_str());
    return true;
}

}  // namespace r2
