#include "ostreo/r2/src/subtitle/ass_dialog_line.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fuzz_input.h"

namespace {

struct DialogLineDeleter {
    void operator()(ass_dialog_line* l) const { free_ass_dialog_line_struct(l); }
};
using DialogLinePtr = std::unique_ptr<ass_dialog_line, DialogLineDeleter>;

DialogLinePtr parseDialog(const std::string& s) { return DialogLinePtr(ass_dialog_line_parse(s.c_str())); }

std::optional<std::string> dialogField(const char* p) {
    return p == nullptr ? std::nullopt : std::optional<std::string>(p);
}

struct DialogParsed {
    int32_t layer = 0;
    uint32_t start = 0, end = 0;
    std::optional<std::string> style, name;
    int32_t ml = 0, mr = 0, mv = 0;
    std::optional<std::string> effect;
    std::string text;
    bool operator==(const DialogParsed&) const = default;
};

std::ostream& operator<<(std::ostream& os, const std::optional<std::string>& s) {
    return os << (s ? "\"" + *s + "\"" : std::string("(absent)"));
}
std::ostream& operator<<(std::ostream& os, const DialogParsed& p) {
    return os << "{layer " << p.layer << ", " << p.start << "-" << p.end << ", style " << p.style << ", name " << p.name
              << ", margins " << p.ml << "/" << p.mr << "/" << p.mv << ", effect " << p.effect << ", text \"" << p.text
              << "\"}";
}

DialogParsed dialogFields(const ass_dialog_line& l) {
    return {l.layer,    l.start_ms, l.end_ms,   dialogField(l.style),  dialogField(l.name),
            l.margin_l, l.margin_r, l.margin_v, dialogField(l.effect), l.text};
}

const std::optional<std::string> kNoField;

TEST(AssDialogLineTest, ParsesFieldsAndText) {
    struct Case {
        const char* line;
        DialogParsed want;
    };
    const Case cases[] = {
        {"Dialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,Hello, world",
         {0, 1000, 2500, "Default", "", 0, 0, 0, "", "Hello, world"}},
        // Leading blanks, lower case, no space after the colon; the text ends the optional fields.
        {"  dialogue:0,0:00:01.00,0:00:02.00,Default,Hi",
         {0, 1000, 2000, "Default", kNoField, 0, 0, 0, kNoField, "Hi"}},
        {"Dialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,{\\b1}Bold\\Nnext",
         {0, 0, 1000, "Default", "", 0, 0, 0, "", "Bold\nnext"}},
        // Blanks around fields are cut; after the sixth field the rest stays as it is.
        {"Dialogue: 3,1:02:03.45,0:00:01.5,Sign, Narrator ,12,-4,7,Banner;5, lead and trail ",
         {3, 3723450, 1050, "Sign", "Narrator", 12, -4, 7, "Banner;5", " lead and trail "}},
        {"Dialogue: 0,0:00:00.00,0:00:01.00,Default,Actor,10, last ",
         {0, 0, 1000, "Default", "Actor", 10, 0, 0, kNoField, "last"}},
        {"\tDialogue:\t1,\t0.00:01:00\t,0:00:02.00,Default\t,x",
         {1, 1000, 2000, "Default", kNoField, 0, 0, 0, kNoField, "x"}},
        // Nothing (or only blanks) after the end time's comma: empty text.
        {"Dialogue: 0,0:00:01.00,0:00:02.00,", {0, 1000, 2000, kNoField, kNoField, 0, 0, 0, kNoField, ""}},
        {"Dialogue: 0,0:00:01.00,0:00:02.00,  \t", {0, 1000, 2000, kNoField, kNoField, 0, 0, 0, kNoField, ""}},
        {"Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,", {0, 1000, 2000, "Default", "", 0, 0, 0, "", ""}},
        // Pieces read as leading digits: junk after them is ignored, none gives 0.
        {"Dialogue: x,a:b:c.d,0:00:01.00abc,S,T", {0, 0, 1000, "S", kNoField, 0, 0, 0, kNoField, "T"}},
        // Times wrap in 32 bits.
        {"Dialogue: 0,9999999:00:00.00,0:00:00.00,,",
         {0, static_cast<uint32_t>(9999999ull * 3600000ull), 0, "", kNoField, 0, 0, 0, kNoField, ""}},
    };
    for (const auto& c : cases) {
        const DialogLinePtr l = parseDialog(c.line);
        ASSERT_NE(l, nullptr) << c.line;
        EXPECT_EQ(dialogFields(*l), c.want) << c.line;
    }
}

TEST(AssDialogLineTest, TextCleanUp) {
    struct Case {
        const char* text;
        const char* want;
    };
    const Case cases[] = {
        {"{\\b1}Bold\\Nnext", "Bold\nnext"},
        {"one\\ntwo", "one\ntwo"},
        {"Keep {\\i1 lost to the end", "Keep "},  // unclosed override block
        {"a{x}b{}c{{y}d}", "abcd}"},
        {"a\\hb\\\\c", "ahbc"},  // other backslashes dropped, the next character read normally
        {"\\\\N", "\n"},
        {"\\{escaped brace still opens}kept", "kept"},
        {"end\\", "end"},
        {"{only an override}", ""},
        {"x}y", "x}y"},
        {"caf\xc3\xa9, ok", "caf\xc3\xa9, ok"},
    };
    for (const auto& c : cases) {
        const std::string line = std::string("Dialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,") + c.text;
        const DialogLinePtr l = parseDialog(line);
        ASSERT_NE(l, nullptr) << line;
        EXPECT_STREQ(l->text, c.want) << line;
    }
}

TEST(AssDialogLineTest, RejectsMalformedLines) {
    const char* cases[] = {
        "",
        "   ",
        "Dialogue:",
        "Dialogue",
        "Dialogue: 0",                                // no comma after the layer
        "Dialogue: 0,",                               // no start
        "Dialogue: 0,0:00:01.00",                     // no comma after the start
        "Dialogue: 0,0:00:01.00,0:00:02.50",          // ends with the end time
        "Dialogue: 0,0:00:01.00,   ",                 // no end
        "Dialogue: 0,0:00:01,0:00:02.00,Default,Hi",  // start has two separators
        "Dialogue: 0,0:00:01.00,0:02,Default,Hi",     // end has one
        "Dialogue: 0,,0:00:02.00,Default,Hi",         // empty start
        "Comment: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Hi",
        "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text",
        "xDialogue: 0,0:00:01.00,0:00:02.00,Default,Hi",
        "5,0,Default,,0,0,0,,Hi",  // a decoder's event without the prefix
    };
    for (const char* c : cases) EXPECT_EQ(parseDialog(c), nullptr) << '"' << c << '"';
    EXPECT_EQ(ass_dialog_line_parse(nullptr), nullptr);
    free_ass_dialog_line_struct(nullptr);
}

TEST(AssDialogLineTest, HugeLines) {
    // Four megabytes of text with an override block and a hard break per piece.
    std::string text;
    for (int i = 0; i < 400000; ++i) text += "ab{\\i1}\\N";
    const DialogLinePtr big = parseDialog("Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,," + text);
    ASSERT_NE(big, nullptr);
    const size_t n = std::strlen(big->text);
    ASSERT_EQ(n, 400000u * 3);
    EXPECT_EQ(std::string(big->text, 6), "ab\nab\n");

    // A huge style field and thousands of commas in the text.
    const std::string style(1 << 20, 's');
    const std::string commas(100000, ',');
    const DialogLinePtr wide =
        parseDialog("Dialogue: 7," + std::string("0:00:00.00,0:00:01.00,") + style + ",,0,0,0,," + commas);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(wide->layer, 7);
    EXPECT_EQ(std::strlen(wide->style), style.size());
    EXPECT_EQ(std::string(wide->text), commas);

    // A layer of more digits than any integer holds saturates, the times still parse.
    const DialogLinePtr longLayer = parseDialog("Dialogue: " + std::string(5000, '9') + ",0:00:01.00,0:00:02.00,,Hi");
    ASSERT_NE(longLayer, nullptr);
    EXPECT_EQ(longLayer->layer, INT32_MAX);
    EXPECT_STREQ(longLayer->text, "Hi");
}

// Whatever the bytes, the parser returns either nothing or a record whose
// fields lie inside its own copy and whose text is clean.
TEST(AssDialogLineTest, FuzzNeverCrashes) {
    const std::vector<std::string> seeds = {
        "Dialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,Hello, world",
        "  dialogue:0,0:00:01.00,0:00:02.00,Default,Hi",
        "Dialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,{\\b1}Bold\\Nnext{\\i1",
        "Dialogue: 3,1:02:03.45,0:00:01.5,Sign, Narrator ,12,-4,7,Banner;5, text",
        "Dialogue: 0,0:00:01.00,0:00:02.00,",
        "Comment: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Hi",
        "Dialogue:,,,,,,,,,\\\\\\{{{}}}",
    };
    size_t parsed = 0;
    testsupport::fuzzinput::ForEachInput(seeds, [&](const std::string& in) {
        const DialogLinePtr l = parseDialog(in);
        if (l == nullptr) return;
        ++parsed;
        ASSERT_NE(l->text, nullptr);
        const std::string text = l->text;
        EXPECT_EQ(text.find('{'), std::string::npos) << in;
        EXPECT_EQ(text.find('\\'), std::string::npos) << in;
        const char* lo = l->raw;
        const char* hi = l->raw + std::strlen(in.c_str());
        for (const char* f : {l->style, l->name, l->effect}) {
            if (f != nullptr) {
                EXPECT_TRUE(f >= lo && f <= hi) << in;
            }
        }
    });
    EXPECT_GT(parsed, seeds.size()) << "mutations should still yield some dialogue lines";
}

}  // namespace
