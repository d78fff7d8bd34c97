#pragma once

// Splitting of "k=v&k=v" option texts into ordered pairs, undecoded. One
// parser per text; not shared between threads.

#include <string>
#include <vector>

namespace turbo {

struct _Pair {
    std::string key;
    std::string value;
};

// Splits "k=v&k=v" text into ordered pairs. Nothing is decoded: the
// configuration strings carry "%", "+" and quotes through unchanged.
class QueryString {
public:
    explicit QueryString(const char* text);
    ~QueryString();

    QueryString(const QueryString&) = delete;
    QueryString& operator=(const QueryString&) = delete;

    // Replaces `out` with a copy of the items; 0 means nothing was parsed.
    unsigned getItems(std::vector<_Pair>& out) const;

private:
    std::vector<_Pair> _items;
};

}  // namespace turbo
