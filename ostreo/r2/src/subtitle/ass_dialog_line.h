#pragma once

// Parser of one ASS/SSA "Dialogue:" line into its fields and its display text
// (override blocks dropped, \N and \n turned into line feeds). A plain C record
// allocated with the C allocator; stateless and callable from any thread.
//
//   ass_dialog_line* line = ass_dialog_line_parse("Dialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,Hi");
//   if (line != NULL) { use(line->text); free_ass_dialog_line_struct(line); }

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ass_dialog_line {
    char* raw;  // owned copy of the line, cut into the fields below
    int32_t layer;
    uint32_t start_ms;
    uint32_t end_ms;
    char* style;  // into raw; NULL when absent
    char* name;   // into raw; NULL when absent
    int32_t margin_l;
    int32_t margin_r;
    int32_t margin_v;
    char* effect;  // into raw; NULL when absent
    char* text;    // owned; never NULL in a returned record
} ass_dialog_line;

// A new record, or NULL when `line` is NULL, is not a dialogue line, lacks the
// layer, start or end field (each followed by a comma), has a time that does
// not convert, or memory runs out.
ass_dialog_line* ass_dialog_line_parse(const char* line);

// Frees the record and what it owns; NULL is ignored.
void free_ass_dialog_line_struct(ass_dialog_line* line);

#ifdef __cplusplus
}
#endif
