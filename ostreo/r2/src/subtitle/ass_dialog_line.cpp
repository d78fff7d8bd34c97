#include "ostreo/r2/src/subtitle/ass_dialog_line.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

constexpr uint32_t kAssTimeError = 0xFFFFFFFFu;
constexpr char kAssDialoguePrefix[] = "Dialogue:";

bool assIsBlank(char c) { return c == ' ' || c == '\t'; }

// Reads one comma-separated field at *cursor: blanks skipped, the comma (or
// the end) replaced by a terminator, trailing blanks cut. Returns false when
// the line ends before a field starts.
bool assReadField(char** cursor, char** field, bool* endedWithComma) {
    char* p = *cursor;
    while (assIsBlank(*p)) ++p;
    if (*p == '\0') {
        *cursor = p;
        return false;
    }
    char* start = p;
    char* comma = std::strchr(p, ',');
    char* end;
    if (comma != nullptr) {
        *comma = '\0';
        *endedWithComma = true;
        *cursor = comma + 1;
        end = comma;
    } else {
        end = start + std::strlen(start);
        *endedWithComma = false;
        *cursor = end;
    }
    while (end - 1 > start && assIsBlank(end[-1])) --end;
    *end = '\0';
    *field = start;
    return true;
}

// Decimal digits from the start of the text, wrapping in 32 bits; anything
// else ends the number (no digits: 0).
uint32_t assLeadingNumber(const char* p, const char* end) {
    uint32_t v = 0;
    while (p < end && *p >= '0' && *p <= '9') v = v * 10u + static_cast<uint32_t>(*p++ - '0');
    return v;
}

int32_t assDecimal(const char* text) {
    const long v = std::strtol(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// h:m:s.cc with ':' or '.' as any separator; the last piece counts hundredths
// whatever its length.
uint32_t assTimeToMs(const char* text) {
    const char* pieces[4];
    const char* ends[4];
    const char* p = text;
    for (int i = 0; i < 3; ++i) {
        pieces[i] = p;
        while (*p != '\0' && *p != ':' && *p != '.') ++p;
        if (*p == '\0') return kAssTimeError;
        ends[i] = p++;
    }
    pieces[3] = p;
    ends[3] = p + std::strlen(p);
    return assLeadingNumber(pieces[0], ends[0]) * 3600000u + assLeadingNumber(pieces[1], ends[1]) * 60000u +
           assLeadingNumber(pieces[2], ends[2]) * 1000u + assLeadingNumber(pieces[3], ends[3]) * 10u;
}

bool assReadTime(char** cursor, uint32_t* ms) {
    char* field = nullptr;
    bool comma = false;
    if (!assReadField(cursor, &field, &comma) || !comma) return false;
    *ms = assTimeToMs(field);
    return *ms != kAssTimeError;
}

// The display text: \n and \N become a line feed, any other backslash is
// dropped, {...} override blocks are dropped (an unclosed one to the end).
char* assCleanText(const char* text) {
    char* out = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    if (out == nullptr) return nullptr;
    char* o = out;
    const char* p = text;
    while (*p != '\0') {
        if (*p == '\\') {
            if (p[1] == 'n' || p[1] == 'N') {
                *o++ = '\n';
                p += 2;
            } else {
                ++p;
            }
        } else if (*p == '{') {
            const char* close = std::strchr(p, '}');
            p = close != nullptr ? close + 1 : p + std::strlen(p);
        } else {
            *o++ = *p++;
        }
    }
    *o = '\0';
    return out;
}

}  // namespace

extern "C" {

ass_dialog_line* ass_dialog_line_parse(const char* line) {
    if (line == nullptr) return nullptr;
    auto* rec = static_cast<ass_dialog_line*>(std::calloc(1, sizeof(ass_dialog_line)));
    if (rec == nullptr) return nullptr;
    const size_t length = std::strlen(line);
    rec->raw = static_cast<char*>(std::malloc(length + 1));
    if (rec->raw == nullptr) {
        free_ass_dialog_line_struct(rec);
        return nullptr;
    }
    std::memcpy(rec->raw, line, length + 1);

    char* cursor = rec->raw;
    while (assIsBlank(*cursor)) ++cursor;
    constexpr size_t kPrefixLength = sizeof kAssDialoguePrefix - 1;
    if (strncasecmp(cursor, kAssDialoguePrefix, kPrefixLength) != 0) {
        free_ass_dialog_line_struct(rec);
        return nullptr;
    }
    cursor += kPrefixLength;

    char* field = nullptr;
    bool comma = false;
    if (!assReadField(&cursor, &field, &comma) || !comma || !assReadTime(&cursor, &rec->start_ms) ||
        !assReadTime(&cursor, &rec->end_ms)) {
        free_ass_dialog_line_struct(rec);
        return nullptr;
    }
    rec->layer = assDecimal(field);

    // The optional fields; the first one that ends the line is the text.
    const char* text = "";
    bool allOptional = true;
    for (int i = 0; i < 6; ++i) {
        if (!assReadField(&cursor, &field, &comma)) {
            allOptional = false;
            break;
        }
        if (!comma) {
            text = field;
            allOptional = false;
            break;
        }
        switch (i) {
            case 0:
                rec->style = field;
                break;
            case 1:
                rec->name = field;
                break;
            case 2:
                rec->margin_l = assDecimal(field);
                break;
            case 3:
                rec->margin_r = assDecimal(field);
                break;
            case 4:
                rec->margin_v = assDecimal(field);
                break;
            default:
                rec->effect = field;
                break;
        }
    }
    // After all six, the rest of the line is taken as it stands.
    if (allOptional) text = cursor;
    rec->text = assCleanText(text);
    if (rec->text == nullptr) {
        free_ass_dialog_line_struct(rec);
        return nullptr;
    }
    return rec;
}

void free_ass_dialog_line_struct(ass_dialog_line* line) {
    if (line == nullptr) return;
    std::free(line->raw);
    std::free(line->text);
    std::free(line);
}

}  // extern "C"
