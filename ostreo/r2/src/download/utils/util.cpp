/*
 * Cuts strings at a separator and trims white space; the list form of split runs on the callback
 * form, so both follow the same rule for empty pieces.
 */
#include "ostreo/r2/src/download/utils/util.h"

namespace turbo::util {

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

void split(const std::string& text, const std::string& sep, const SplitCallback& callback) {
    if (sep.empty()) {
        if (!text.empty()) callback(0, text);
        return;
    }
    unsigned long index = 0;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t hit = text.find(sep, pos);
        if (hit == std::string::npos) break;
        // The index grows only with a delivered piece, so ",a,,b," gives 0 for "a" and 1 for "b".
        if (hit > pos) {
            if (!callback(index++, text.substr(pos, hit - pos))) return;
        }
        pos = hit + sep.size();
    }
    // Text after the last separator. The callback's answer is not looked at, since nothing is left
    // to stop.
    if (pos < text.size()) callback(index, text.substr(pos));
}

std::vector<std::string> split(const std::string& text, const std::string& sep) {
    std::vector<std::string> out;
    split(text, sep, [&out](unsigned long, const std::string& piece) {
        out.push_back(piece);
        return true;
    });
    return out;
}

std::string trim(const std::string& text) {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && isSpace(text[b])) ++b;
    while (e > b && isSpace(text[e - 1])) --e;
    return text.substr(b, e - b);
}

}  // namespace turbo::util
