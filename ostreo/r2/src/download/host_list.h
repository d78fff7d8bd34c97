#pragma once

// A process-wide list of bare domain names, replaced as a whole from an
// option text ("a.test|b.test") and matched on "." boundaries. Thread-safe:
// a reader keeps the list it took while a newer one is installed.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class HostList {
public:
    // Splits at "|" and installs the pieces in place of the old list; an
    // empty text empties it.
    void parse(const std::string& text);

    // True when an entry equals the host or is a suffix of it that starts
    // right after a "." of the host. Exact in case.
    bool matches(const std::string& host) const;

    static bool hostMatchesEntry(const std::string& host, const std::string& entry);

private:
    std::shared_ptr<const std::vector<std::string>> snapshot() const;

    mutable std::mutex _mutex;
    std::shared_ptr<const std::vector<std::string>> _hosts;
};
