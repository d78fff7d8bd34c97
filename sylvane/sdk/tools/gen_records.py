#!/usr/bin/env python3
"""Writes the C++ records of the drive API client from a compact table.

Usage: gen_records.py [--parts N] TABLE OUT_HEADER OUT_SOURCE INCLUDE_PATH [OUT_OPERATIONS]

With --parts N the records' definitions are split, in table order, over N
sources: OUT_SOURCE, then OUT_SOURCE's name with _2, _3 ... before ".cpp".

A table (*.records) declares each record once:

    namespace sylvane::sdk::vesk       # C++ namespace of the records
    include "some/header.h"            # extra include (opaque field types)
    option gostring                    # also write GoString() (same text)

    record UploadPartInfo              # fields follow, indented, one a line:
      Etag        text       etag      #   Name  kind  json_key  [flags...]
      PartNumber  i32        part_number
    record Other : UploadPartInfo      # same fields as another record
    response GetFileResponse File      # Headers, StatusCode, Body (File)
    response DeleteSyncMappingResponse # Headers and StatusCode only
    extern File Drive                  # records of another table
    extern_header "sylvane/sdk/vesk-sdk/models.h"  # the header that declares them

Operations (a table with any needs OUT_OPERATIONS and a client statement):

    client Client "sylvane/sdk/vesk-sdk/client.h"   # class and header
    operations_macro SYLVANE_VESK_OPERATIONS        # X(Name, Path, Auth) list
    group batch                        # the group of the operations below
    operation BatchCopy POST /v2/file/batch_copy AK json BatchCopyRequest json BatchCopyResponse
      # name method path auth travel request answer response [textarg]
      # travel: json (body of the set fields), form (the same as a form),
      #   query (a GET's query), text (the field "body" as the body, other
      #   fields in the query; a bytes "body" goes raw), none (nothing sent; request "-")
      # request: Record, or Record>Twin (lists become comma-joined texts of
      #   the twin), or - (none)
      # answer: json, array, text, binary (a stream body field takes it,
      #   else at most 1 MiB is read), none (read, not parsed)
      # textarg: the methods take an unsent optional text first

A second header, <table>_operations.h beside OUT_HEADER, declares the
client's methods in a macro (SYLVANE_CLIENT_OPERATIONS_<table>) that the
class expands, over forward declarations of the records alone, so the
client's header stays light however many tables it serves; OUT_OPERATIONS
holds their definitions, thin calls of the runner, and the table's
descriptor array (OperationsOf_<table>()) that tests walk beside the list
SYLVANE_OPERATION_CALLS_<table>.

The generated header holds the structs and their one-line members
(String() and the setters of text and number fields, which a source
defining SYLVANE_RECORDS_LAYOUT_ONLY leaves out, as the generated ones do);
the setters of lists, maps
and records are defined in OUT_SOURCE, so an includer does not instantiate
the containers of every field. Records of another table (extern) are only
forward-declared in the header; its extern_header is included by the
generated sources, and by whoever reads those records' fields.

Kinds: text bool i32 i64 f32 f64 any bytes (raw bytes, padded Base64 on the
wire) Rec [text] [i64] [Rec] {text} {Rec} {any} [{any}] (a null element is
absent, written as null) @CppType (opaque: setter only). Flags: secret
(never in the text form), headers (text form drops credential headers),
nullable (text form writes an absent field as null), url (text form hides
the query), and the validation tags require, pattern=RE, maxLength=N, minLength=N, maximum=X,
minimum=X, maxItems=N, minItems=N.

Each record becomes a struct with one public optional member per field, one
chainable setter per field (Set<Name>) and String(); the source file holds
the field tables that sylvane/sdk/kettu/record.h walks (constant data: member
offsets, no code per field).

Convention tolk (option convention=tolk; the log-service records): plain
members with zero values instead of optionals. Kinds: text bool i32 i64 u32
f64 Rec (always present) Rec? (may be absent) [text] [i64] [Rec] {text}
[{text}] any (a JSON value passed through, null when unset) {any} (text to
JSON values); Rec may be an extern record of another header (include it);
flag omitempty leaves an empty field out, every other field is written, an
absent record and an empty list or map as null. Each record gets
WriteTolk / ReadTolk / EncodeTolk / DecodeTolk over
sylvane/sdk/tolk-client/json_kit.h; "record Name custom" declares WriteTolk
for a hand-written encoder.
"""

import re
import sys

SCALARS = {
    "text": ("std::optional<std::string>", "std::string", "kText"),
    "bool": ("std::optional<bool>", "bool", "kBool"),
    "i32": ("std::optional<std::int32_t>", "std::int32_t", "kInt32"),
    "i64": ("std::optional<std::int64_t>", "std::int64_t", "kInt64"),
    "f32": ("std::optional<float>", "float", "kFloat32"),
    "f64": ("std::optional<double>", "double", "kFloat64"),
    "any": ("std::optional<::sylvane::sdk::kettu::Json>", "::sylvane::sdk::kettu::Json", "kJson"),
    "bytes": ("std::optional<std::string>", "std::string", "kBytes"),
}
CONTAINERS = {
    "[text]": ("::sylvane::sdk::kettu::TextList", "kTextList"),
    "[i64]": ("::sylvane::sdk::kettu::Int64List", "kInt64List"),
    "{text}": ("::sylvane::sdk::kettu::StringMap", "kTextMap"),
    "{any}": ("::sylvane::sdk::kettu::Json::Object", "kJsonMap"),
    "[{any}]": ("::sylvane::sdk::kettu::JsonMapList", "kJsonMapList"),
}
# Setters defined in the header (one call or one assignment of a number).
INLINE_SETTERS = {
    "text": "::sylvane::sdk::kettu::AssignText(%s, std::move(v));",
    "bytes": "::sylvane::sdk::kettu::AssignText(%s, std::move(v));",
    "bool": "%s = v;",
    "i32": "%s = v;",
    "i64": "%s = v;",
    "f32": "%s = v;",
    "f64": "%s = v;",
}
FLAG_BITS = {"secret": "kFieldSecret", "headers": "kFieldHeaders", "nullable": "kFieldNullable",
             "url": "kFieldSignedUrl"}
TAGS = {"require": "require", "pattern": "pattern", "maxLength": "max_length", "minLength": "min_length",
        "maximum": "maximum", "minimum": "minimum", "maxItems": "max_items", "minItems": "min_items"}
NAME_RE = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


class Field:
    def __init__(self, name, kind, key, flags, tags):
        self.name, self.kind, self.key, self.flags, self.tags = name, kind, key, flags, tags


def fail(path, lineno, msg):
    sys.exit("%s:%d: %s" % (path, lineno, msg))


class Operation:
    def __init__(self, words, group, path, lineno):
        if len(words) < 9:
            fail(path, lineno, "expected: operation Name METHOD /path AUTH travel request answer response")
        (self.name, self.method, self.path, self.auth, self.travel, request, self.answer,
         self.response) = words[1:9]
        self.textarg = "textarg" in words[9:]
        self.group = group
        self.request, _, self.twin = request.partition(">")
        if self.request == "-":
            self.request = None
        if self.method not in ("GET", "POST") or self.auth not in ("AK", "Anonymous"):
            fail(path, lineno, "bad method or auth")
        if self.travel not in ("json", "form", "query", "text", "none"):
            fail(path, lineno, "unknown travel " + self.travel)
        if self.answer not in ("json", "array", "text", "binary", "none"):
            fail(path, lineno, "unknown answer " + self.answer)
        if (self.request is None) != (self.travel == "none"):
            fail(path, lineno, "travel none goes with request - and only with it")


def parse(path):
    ns, includes, options, records, order = None, [], set(), {}, []
    global EXTERN, EXTERN_HEADERS, OPERATIONS, CLIENT, OPS_MACRO, CUSTOM
    EXTERN, EXTERN_HEADERS, OPERATIONS, CLIENT, OPS_MACRO, CUSTOM = set(), [], [], None, None, set()
    group = ""
    current = None
    with open(path, encoding="utf-8") as fh:
        for lineno, raw in enumerate(fh, 1):
            line = raw.split(" #", 1)[0].rstrip() if not raw.lstrip().startswith("#") else ""
            if not line.strip():
                continue
            words = line.split()
            if not raw[0].isspace():
                current = None
                if words[0] == "namespace":
                    ns = words[1]
                elif words[0] == "include":
                    includes.append(words[1])
                elif words[0] == "option":
                    options.update(words[1:])
                elif words[0] == "extern":
                    EXTERN.update(words[1:])
                elif words[0] == "extern_header":
                    EXTERN_HEADERS.extend(words[1:])
                elif words[0] == "client":
                    CLIENT = (words[1], words[2])
                elif words[0] == "operations_macro":
                    OPS_MACRO = words[1]
                elif words[0] == "group":
                    group = words[1]
                elif words[0] == "operation":
                    OPERATIONS.append(Operation(words, group, path, lineno))
                elif words[0] == "record":
                    name = words[1]
                    if name in records:
                        fail(path, lineno, "record %s declared twice" % name)
                    records[name] = []
                    order.append(name)
                    if len(words) == 4 and words[2] == ":":
                        if words[3] not in records:
                            fail(path, lineno, "unknown record %s" % words[3])
                        records[name] = list(records[words[3]])
                    elif len(words) == 3 and words[2] == "custom":
                        CUSTOM.add(name)
                        current = name
                    elif len(words) != 2:
                        fail(path, lineno, "expected: record Name [: Other | custom]")
                    else:
                        current = name
                elif words[0] == "response":
                    name = words[1]
                    records[name] = [
                        Field("Headers", "{text}", "headers", ["headers"], {}),
                        Field("StatusCode", "i32", "statusCode", [], {}),
                    ]
                    if len(words) == 3:
                        records[name].append(Field("Body", words[2], "body", [], {}))
                    order.append(name)
                else:
                    fail(path, lineno, "unknown statement " + words[0])
                continue
            if current is None:
                fail(path, lineno, "field outside a record")
            if len(words) < 3:
                fail(path, lineno, "expected: Name kind key [flags]")
            name, kind, key = words[0], words[1], words[2]
            if not NAME_RE.match(name):
                fail(path, lineno, "bad field name " + name)
            flags, tags = [], {}
            for word in words[3:]:
                tag, _, value = word.partition("=")
                if tag in FLAG_BITS or (tag == "omitempty" and "convention=tolk" in options):
                    flags.append(tag)
                elif tag in TAGS:
                    tags[tag] = value if tag != "require" else "true"
                else:
                    fail(path, lineno, "unknown flag " + word)
            if any(f.name == name for f in records[current]):
                fail(path, lineno, "field %s declared twice" % name)
            records[current].append(Field(name, kind, key, flags, tags))
    if ns is None:
        fail(path, 1, "no namespace")
    if "convention=tolk" in options:
        return ns, includes, options, records, order
    if CUSTOM:
        sys.exit("%s: custom encoders need option convention=tolk" % path)
    if EXTERN and not EXTERN_HEADERS:
        sys.exit("%s: extern records without an extern_header" % path)
    for rec in order:
        for f in records[rec]:
            inner = f.kind.strip("[]{}")
            if f.kind.startswith("@") or f.kind in SCALARS or f.kind in CONTAINERS:
                continue
            if inner not in records and inner not in EXTERN:
                sys.exit("%s: record %s field %s: unknown kind %s" % (path, rec, f.name, f.kind))
    names = set()
    for op in OPERATIONS:
        for r in (op.request, op.twin, op.response):
            if r and r not in records:
                sys.exit("%s: operation %s: unknown record %s" % (path, op.name, r))
        if op.name in names:
            sys.exit("%s: operation %s declared twice" % (path, op.name))
        names.add(op.name)
    if OPERATIONS and CLIENT is None:
        sys.exit("%s: operations without a client statement" % path)
    return ns, includes, options, records, order


def storage(f, ns):
    """(member type, [setter parameter types], FieldKind, nested record or None)"""
    k = f.kind
    if k.startswith("@"):
        return k[1:], [k[1:]], "kOpaque", None
    if k in SCALARS:
        member, param, kind = SCALARS[k]
        return member, [param], kind, None
    if k in CONTAINERS:
        inner, kind = CONTAINERS[k]
        return "std::shared_ptr<%s>" % inner, ["std::shared_ptr<%s>" % inner, inner], kind, None
    # Record types are written fully qualified: a field may bear the name of
    # a record type ("ImageQuality ImageQuality").
    if k.startswith("["):
        rec = k[1:-1]
        inner = "std::vector<std::shared_ptr<::%s::%s>>" % (ns, rec)
        return "std::shared_ptr<%s>" % inner, ["std::shared_ptr<%s>" % inner, inner], "kRecordList", rec
    if k.startswith("{"):
        rec = k[1:-1]
        inner = "std::map<std::string, std::shared_ptr<::%s::%s>>" % (ns, rec)
        return "std::shared_ptr<%s>" % inner, ["std::shared_ptr<%s>" % inner, inner], "kRecordMap", rec
    full = "::%s::%s" % (ns, k)
    return "std::shared_ptr<%s>" % full, ["std::shared_ptr<%s>" % full, full], "kRecord", k


def cstr(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    args = sys.argv[1:]
    parts = 1
    if len(args) > 1 and args[0] == "--parts":
        parts = int(args[1])
        args = args[2:]
    table, out_h, out_cpp, include_path = args[0:4]
    out_ops = args[4] if len(args) > 4 else None
    ns, includes, options, records, order = parse(table)
    if parts < 1 or parts > max(1, len(order)):
        sys.exit("%s: cannot split %d records into %d sources" % (table, len(order), parts))
    if "convention=tolk" in options:
        if parts != 1:
            sys.exit("%s: records of convention tolk are one source" % table)
        return tolk_main(table, out_h, out_cpp, include_path, ns, includes, records, order)
    tag = re.sub(r"[^A-Za-z0-9]", "_", include_path.rsplit("/", 1)[-1].rsplit(".", 1)[0])
    src = table.rsplit("/", 1)[-1]

    h = []
    h.append("#pragma once\n")
    h.append("// Records declared in %s; written by sylvane/sdk/tools/gen_records.py (do not edit)." % src)
    h.append("// Every field is optional; setters chain and store lists, maps and records by")
    h.append("// reference; String() is the JSON text form (record.h). Not thread-safe.\n")
    std_includes = ["<cstdint>", "<map>", "<memory>", "<optional>", "<string>", "<utility>", "<vector>"]
    for inc in std_includes:
        h.append("#include %s" % inc)
    h.append("")
    h.append('#include "sylvane/sdk/kettu/record.h"')
    if OPERATIONS:
        h.append('#include "%s"' % operations_name(include_path))
    for inc in includes:
        h.append("#include %s" % inc)
    h.append("\nnamespace %s {\n" % ns)
    if EXTERN:
        h.append("// Declared in %s." % ", ".join(EXTERN_HEADERS))
        for rec in sorted(EXTERN):
            h.append("struct %s;" % rec)
        h.append("")
    for rec in order:
        h.append("struct %s;" % rec)
    # Declared before the structs, whose String() bodies name them.
    h.append("\n}  // namespace %s\n" % ns)
    h.append("namespace sylvane::sdk::kettu {")
    for rec in order:
        h.append("template <>\nconst RecordInfo& RecordInfoOf<::%s::%s>();" % (ns, rec))
    h.append("}  // namespace sylvane::sdk::kettu\n")
    h.append("namespace %s {\n" % ns)
    for rec in order:
        h.append("struct %s {" % rec)
        for f in records[rec]:
            member = storage(f, ns)[0]
            h.append("  %s %s;" % (member, f.name))
        if records[rec]:
            h.append("")
        for f in records[rec]:
            if f.kind in INLINE_SETTERS:
                h.append("  inline ::%s::%s& Set%s(%s v);" % (ns, rec, f.name, storage(f, ns)[1][0]))
                continue
            for param in storage(f, ns)[1]:
                h.append("  ::%s::%s& Set%s(%s v);" % (ns, rec, f.name, param))
        h.append("  inline std::string String() const;")
        if "gostring" in options:
            h.append("  inline std::string GoString() const;")
        h.append("};\n")
    # The one-line members are defined here, out of the table's sources
    # (each there cost a function of its own, and half of a large table's
    # setters are text ones); they name no container of a field, so an
    # includer only parses them. Sources that need only the records' layout
    # (the generated ones) define SYLVANE_RECORDS_LAYOUT_ONLY and skip them.
    h.append("#ifndef SYLVANE_RECORDS_LAYOUT_ONLY")
    for rec in order:
        for f in records[rec]:
            if f.kind in INLINE_SETTERS:
                h.append("inline auto %s::Set%s(%s v) -> ::%s::%s& {\n  %s\n  return *this;\n}"
                         % (rec, f.name, storage(f, ns)[1][0], ns, rec, INLINE_SETTERS[f.kind] % f.name))
        h.append("inline std::string %s::String() const {\n  return ::sylvane::sdk::kettu::RecordString("
                 "::sylvane::sdk::kettu::RecordInfoOf<::%s::%s>(), this);\n}" % (rec, ns, rec))
        if "gostring" in options:
            h.append("inline std::string %s::GoString() const { return String(); }" % rec)
    h.append("#endif\n")
    h.append("}  // namespace %s\n" % ns)
    h.append("// Every record of the table, for code that visits them all (tests).")
    h.append("#define SYLVANE_RECORD_LIST_%s(X) \\" % tag)
    for rec in order:
        h.append("  X(%s) \\" % rec)
    h.append("")

    # The sources split the records into parts of about equal size, each a
    # translation unit small enough to compile in little memory.
    size = -(-len(order) // parts) if order else 0
    outputs = [(out_h, h)]
    for i in range(parts):
        path = out_cpp if i == 0 else "%s_%d.cpp" % (out_cpp[:-len(".cpp")], i + 1)
        part = order[i * size:(i + 1) * size]
        outputs.append((path, record_source(ns, tag, include_path, records, part, src)))
    if out_ops:
        outputs.append((operations_name(out_h), operation_header(ns, tag, src)))
        outputs.append((out_ops, operation_source(ns, tag, include_path, records, src)))
    write_outputs(outputs)


def record_source(ns, tag, include_path, records, part, src):
    """The setters of lists, maps and records and the field tables of the records in part."""
    c = []
    c.append("// Field tables of the records declared in %s; written by gen_records.py." % src)
    c.append("// Only the records' layout is needed here, not their one-line members.")
    c.append("#define SYLVANE_RECORDS_LAYOUT_ONLY")
    c.append('#include "%s"\n' % include_path)
    c.append("#include <cstddef>\n#include <utility>\n")
    for inc in EXTERN_HEADERS:
        c.append("#include %s" % inc)
    c.append('#include "sylvane/sdk/kettu/record_impl.h"\n')
    c.append("namespace %s {\n" % ns)
    for rec in part:
        for f in records[rec]:
            if f.kind in INLINE_SETTERS:
                continue
            params = storage(f, ns)[1]
            for i, param in enumerate(params):
                if i == 0:
                    body = "%s = std::move(v);" % f.name
                else:
                    body = "%s = ::sylvane::sdk::kettu::ShareMoved(std::move(v));" % f.name
                c.append("auto %s::Set%s(%s v) -> ::%s::%s& {\n  %s\n  return *this;\n}"
                         % (rec, f.name, param, ns, rec, body))
    c.append("\n}  // namespace %s\n" % ns)
    c.append("namespace sylvane::sdk::kettu {\n")
    c.append("namespace {\n")
    for rec in part:
        fields = records[rec]
        for f in fields:
            if f.tags:
                parts = []
                for t in TAGS:
                    if t in f.tags:
                        parts.append(".%s = %s" % (TAGS[t], "true" if t == "require" else cstr(f.tags[t])))
                c.append("constexpr FieldTags k%sTags_%s_%s{%s};" % (tag, rec, f.name, ", ".join(parts)))
        if not fields:
            continue
        c.append("constexpr FieldInfo k%sFields_%s[] = {" % (tag, rec))
        for f in fields:
            _, _, kind, nested = storage(f, ns)
            flags = " | ".join(FLAG_BITS[x] for x in f.flags) or "0"
            table = {"kRecord": "RecordOpsOf", "kRecordList": "RecordListOpsOf", "kRecordMap": "RecordMapOpsOf"}
            ops = "&%s<::%s::%s>" % (table.get(kind), ns, nested) if nested else "nullptr"
            tags = "&k%sTags_%s_%s" % (tag, rec, f.name) if f.tags else "nullptr"
            c.append("    {%s, %s, FieldKind::%s, %s, offsetof(::%s::%s, %s), %s, %s},"
                     % (cstr(f.name), cstr(f.key), kind, flags, ns, rec, f.name, ops, tags))
        c.append("};")
        by_key = sorted(range(len(fields)), key=lambda i: fields[i].key.encode())
        c.append("constexpr FieldKey k%sByKey_%s[] = {%s};" % (
            tag, rec, ", ".join("{%s, %d}" % (cstr(fields[i].key), i) for i in by_key)))
    c.append("\n}  // namespace\n")
    for rec in part:
        c.append("template <>\nconst RecordInfo& RecordInfoOf<::%s::%s>() {" % (ns, rec))
        if records[rec]:
            c.append("  static constexpr RecordInfo info{%s, k%sFields_%s, k%sByKey_%s};" % (cstr(rec), tag, rec, tag, rec))
        else:
            c.append("  static constexpr RecordInfo info{%s, {}, {}};" % cstr(rec))
        c.append("  return info;\n}\n")
    c.append("}  // namespace sylvane::sdk::kettu")

    return c


def operations_name(header):
    """The light header of a table's operations, beside its records header."""
    return header[:-len(".h")] + "_operations.h"


def write_outputs(outputs):
    """Writes each (path, lines); an unchanged file keeps its time stamp."""
    for path, lines in outputs:
        text = "\n".join(lines) + "\n"
        try:
            with open(path, encoding="utf-8") as fh:
                if fh.read() == text:
                    continue
        except OSError:
            pass
        with open(path, "w", encoding="utf-8") as fh:
            fh.write(text)


RESULT = "::sylvane::clienterror::Result<std::shared_ptr<::%s::%s>>"
HEADERS = "const std::shared_ptr<::sylvane::sdk::kettu::StringMap>& headers"
RUNTIME = "const ::sylvane::sdk::kettu_utils::RuntimeOptions& runtime"


def signatures(op, ns):
    """(full form parameters, short form parameters, arguments the short form passes)"""
    first, short, args = [], [], []
    if op.request:
        first.append("const ::%s::%s& request" % (ns, op.request))
        args.append("request")
    if op.textarg:
        first.append("const std::optional<std::string>& text")
        args.append("text")
    short = list(first)
    if op.textarg:
        short[-1] += " = std::nullopt"
    return first + [HEADERS, RUNTIME], short, args


def operation_header(ns, tag, src):
    """The client's methods over forward declarations: no record is complete here."""
    out = ["#pragma once\n",
           "// The operations declared in %s, for the client's class; written by" % src,
           "// sylvane/sdk/tools/gen_records.py (do not edit). Their records are only named",
           "// here: a caller includes the header of the records it fills or reads.\n",
           "#include <span>\n",
           "namespace %s {\n" % ns]
    named = []
    for op in OPERATIONS:
        for r in (op.request, op.response):
            if r and r not in named:
                named.append(r)
    for r in named:
        out.append("struct %s;" % r)
    out.append("\n}  // namespace %s\n" % ns)
    return out + operation_declarations(ns, tag)


def operation_declarations(ns, tag):
    out = ["// The client's methods of the operations of this table, expanded inside the class.",
           "#define SYLVANE_CLIENT_OPERATIONS_%s \\" % tag]
    for op in OPERATIONS:
        full, short, _ = signatures(op, ns)
        result = RESULT % (ns, op.response)
        out.append("  %s %sWithOptions(%s); \\" % (result, op.name, ", ".join(full)))
        out.append("  %s %s(%s); \\" % (result, op.name, ", ".join(short)))
    out.append("")
    if OPS_MACRO:
        out.append("// The operations of this table that take a request record: X(Name, Path, Auth).")
        out.append("#define %s(X) \\" % OPS_MACRO)
        for op in OPERATIONS:
            if op.request:
                out.append('  X(%s, "%s", "%s") \\' % (op.name, op.path, op.auth))
        out.append("")
    out.append("// Every operation of this table, for code that calls them all (tests):")
    out.append("// REQUEST(Name, Request), NONE(Name) without a request, TEXT(Name) taking")
    out.append("// the unsent text first.")
    out.append("#define SYLVANE_OPERATION_CALLS_%s(REQUEST, NONE, TEXT) \\" % tag)
    for op in OPERATIONS:
        if op.request:
            out.append("  REQUEST(%s, %s) \\" % (op.name, op.request))
        elif op.textarg:
            out.append("  TEXT(%s) \\" % op.name)
        else:
            out.append("  NONE(%s) \\" % op.name)
    out.append("")
    out.append("namespace %s {" % ns)
    out.append("struct OperationInfo;")
    out.append("// The descriptors of this table's operations, in table order.")
    out.append("std::span<const OperationInfo> OperationsOf_%s();" % tag)
    out.append("}  // namespace %s\n" % ns)
    return out


TRAVEL = {"json": "kJson", "form": "kForm", "query": "kQuery", "text": "kText", "none": "kNone"}
ANSWER = {"json": "kJson", "array": "kArray", "text": "kText", "binary": "kBinary", "none": "kNone"}


def operation_source(ns, tag, include_path, records, src):
    cls, client_header = CLIENT
    c = ["// The operations declared in %s; written by gen_records.py (do not edit)." % src,
         "// Only the records' layout is needed here, not their one-line members.",
         "#define SYLVANE_RECORDS_LAYOUT_ONLY",
         '#include "%s"\n' % include_path,
         "#include <memory>", "#include <optional>", "#include <span>", "#include <string>\n",
         "#include %s" % client_header,
         '#include "sylvane/sdk/kettu/record.h"\n',
         "namespace %s {\n" % ns, "namespace {\n",
         "using ::sylvane::sdk::kettu::RecordInfoOf;\n",
         # Named after the table: batches compile several tables' sources as one.
         "constexpr OperationInfo k%sOperations[] = {" % tag]
    for op in OPERATIONS:
        def info(r):
            return "&RecordInfoOf<::%s::%s>" % (ns, r) if r else "nullptr"
        twin = "[] { return std::shared_ptr<void>(::sylvane::sdk::kettu::MakeObject<::%s::%s>()); }" % (ns, op.twin) if op.twin \
            else "nullptr"
        c.append('    {"%s", "%s", "%s", "%s", "%s", OperationTravel::%s, OperationAnswer::%s, %s, %s, %s,\n'
                 "     %s}," % (
                     op.name, op.method, op.path, op.auth, op.group, TRAVEL[op.travel], ANSWER[op.answer],
                     info(op.request), info(op.twin), info(op.response), twin))
    c.append("};\n")
    c.append("}  // namespace\n")
    for i, op in enumerate(OPERATIONS):
        full, short, args = signatures(op, ns)
        short = [p.replace(" = std::nullopt", "") for p in short]
        result = RESULT % (ns, op.response)
        req = "&request" if op.request else "nullptr"
        text = "text" if op.textarg else ""
        if op.textarg:
            c.append("%s %s::%sWithOptions(%s) {\n  (void)text;  // never sent\n"
                     "  return RunOperation<::%s::%s>(*this, k%sOperations[%d], %s, headers, runtime);\n}"
                     % (result, cls, op.name, ", ".join(full), ns, op.response, tag, i, req))
        else:
            c.append("%s %s::%sWithOptions(%s) {\n  return RunOperation<::%s::%s>(*this, k%sOperations[%d], %s, headers, runtime);\n}"
                     % (result, cls, op.name, ", ".join(full), ns, op.response, tag, i, req))
        c.append("%s %s::%s(%s) {\n  const DefaultCallOptions defaults;\n  return %sWithOptions(%s);\n}" % (
            result, cls, op.name, ", ".join(short), op.name, ", ".join(args + ["defaults.headers", "defaults.runtime"])))
    c.append("\nstd::span<const OperationInfo> OperationsOf_%s() { return k%sOperations; }\n" % (tag, tag))
    c.append("}  // namespace %s" % ns)
    return c


TOLK_SCALARS = {"text": "std::string", "bool": "bool", "i32": "std::int32_t", "i64": "std::int64_t",
                "u32": "std::uint32_t", "f64": "double"}
TOLK_LISTS = {"[text]": "std::vector<std::string>", "[i64]": "std::vector<std::int64_t>",
              "{text}": "std::map<std::string, std::string>",
              "[{text}]": "std::vector<std::map<std::string, std::string>>",
              "{any}": "std::map<std::string, nlohmann::json>"}
TOLK_JSON_KINDS = ("any", "{any}")


def tolk_record(k, records):
    """Whether k names a record of this table or an extern one."""
    return k in records or k in EXTERN


def tolk_member(f, records, path, ns=""):
    """(C++ type, default initialiser, record this field needs complete or None)"""
    k = f.kind
    q = "::%s::" % ns if ns else ""  # a field may bear its record type's name
    if k in TOLK_SCALARS:
        t = TOLK_SCALARS[k]
        return t, "" if t == "std::string" else (" = false" if t == "bool" else " = 0"), None
    if k == "any":
        return "nlohmann::json", "", None
    if k in TOLK_LISTS:
        return TOLK_LISTS[k], "", None

    def need(rec):  # extern records are complete through their header
        return rec if rec in records else None

    if k.startswith("[") and k.endswith("]") and tolk_record(k[1:-1], records):
        return "std::vector<%s%s>" % (q, k[1:-1]), "", need(k[1:-1])
    if k.endswith("?") and tolk_record(k[:-1], records):
        return "std::optional<%s%s>" % (q, k[:-1]), "", need(k[:-1])
    if tolk_record(k, records):
        if "omitempty" in f.flags:
            sys.exit("%s: field %s: a record that is always present is never empty" % (path, f.name))
        return q + k, "", need(k)
    sys.exit("%s: field %s: unknown kind %s" % (path, f.name, k))


def tolk_order(records, order, path):
    """Records in an order where every record follows the ones it holds."""
    done, out, busy = set(), [], set()

    def visit(rec):
        if rec in done:
            return
        if rec in busy:
            sys.exit("%s: record %s holds itself" % (path, rec))
        busy.add(rec)
        for f in records[rec]:
            need = tolk_member(f, records, path)[2]
            if need:
                visit(need)
        busy.discard(rec)
        done.add(rec)
        out.append(rec)

    for rec in order:
        visit(rec)
    return out


def tolk_write(f, records, path):
    """Statements writing field f of v."""
    k, m = f.kind, "v." + f.name
    key = 'w.Key(%s)' % cstr(f.key)
    omit = "omitempty" in f.flags
    if k in TOLK_SCALARS:
        call = {"text": "Text", "bool": "Bool", "f64": "Double"}.get(k, "Int")
        stmt = "%s.%s(%s);" % (key, call, m)
        if omit:
            test = {"text": "!%s.empty()", "bool": "%s", "f64": "%s != 0"}.get(k, "%s != 0") % m
            return ["if (%s) %s" % (test, stmt)]
        return [stmt]
    if k == "any":
        lines = ["%s;" % key, "WriteJsonValue(w, %s);" % m]
        return ["if (!%s.is_null()) {" % m] + ["  " + line for line in lines] + ["}"] if omit else lines
    if k.endswith("?"):
        lines = ["if (%s) {" % m, "  %s;" % key, "  WriteTolk(w, *%s);" % m, "}"]
        if not omit:
            lines += ["else {", "  %s.Null();" % key, "}"]
        return lines
    if tolk_record(k, records):
        return ["%s;" % key, "WriteTolk(w, %s);" % m]
    # Lists and maps: empty is written as null.
    if k == "{any}":
        body = ["  w.Begin();", "  for (const auto& [mk, mv] : %s) {" % m, "    w.Key(mk);",
                "    WriteJsonValue(w, mv);", "  }", "  w.End();"]
    elif k == "{text}":
        body = ["  w.Begin();", "  for (const auto& [mk, mv] : %s) w.Key(mk).Text(mv);" % m, "  w.End();"]
    elif k == "[text]":
        body = ["  w.BeginArray();", "  for (const auto& e : %s) w.Text(e);" % m, "  w.EndArray();"]
    elif k == "[i64]":
        body = ["  w.BeginArray();", "  for (auto e : %s) w.Int(e);" % m, "  w.EndArray();"]
    elif k == "[{text}]":
        body = ["  w.BeginArray();", "  for (const auto& e : %s) {" % m, "    w.Begin();",
                "    for (const auto& [mk, mv] : e) w.Key(mk).Text(mv);", "    w.End();", "  }", "  w.EndArray();"]
    else:
        body = ["  w.BeginArray();", "  for (const auto& e : %s) WriteTolk(w, e);" % m, "  w.EndArray();"]
    lines = ["if (!%s.empty()) {" % m, "  %s;" % key] + body + ["}"]
    if not omit:
        lines += ["else {", "  %s.Null();" % key, "}"]
    return lines


def tolk_read(f, rec, records):
    """The statement decoding the member value *it into field f."""
    k, m = f.kind, "out." + f.name
    where = cstr("%s.%s" % (rec, f.key))
    if k.endswith("?"):
        return ("if (it->is_null()) { %s.reset(); } else { if (!%s) %s.emplace(); ReadTolk(*it, *%s, st); }"
                % (m, m, m, m))
    if tolk_record(k, records):
        return "ReadTolk(*it, %s, st);" % m
    if (k.startswith("[") and tolk_record(k[1:-1], records)) or k == "[{text}]":
        return "ReadTolkList(*it, %s, st, %s);" % (m, where)
    return "ReadTolkValue(*it, %s, st, %s);" % (m, where)


def tolk_main(table, out_h, out_cpp, include_path, ns, includes, records, order):
    src = table.rsplit("/", 1)[-1]
    ordered = tolk_order(records, order, table)
    h = ["#pragma once\n",
         "// Records declared in %s; written by sylvane/sdk/tools/gen_records.py (do not edit)." % src,
         "// Plain members with zero values; the JSON forms follow the log-service",
         "// convention (json_kit.h). Not thread-safe.\n"]
    for inc in ["<cstdint>", "<map>", "<optional>", "<string>", "<string_view>", "<vector>"]:
        h.append("#include %s" % inc)
    h.append("")
    # A JSON value as a member needs the complete type.
    passes_json = any(f.kind in TOLK_JSON_KINDS for rec in order for f in records[rec])
    h.append("#include <nlohmann/json%s.hpp>\n" % ("" if passes_json else "_fwd"))
    h.append('#include "sylvane/common/clienterror/client_error.h"')
    h.append('#include "sylvane/sdk/tolk-client/json_kit.h"')
    for inc in includes:
        h.append("#include %s" % inc)
    h.append("\nnamespace %s {\n" % ns)
    for rec in ordered:
        h.append("struct %s {" % rec)
        for f in records[rec]:
            t, init, _ = tolk_member(f, records, table, ns)
            note = ", omitted when empty" if "omitempty" in f.flags else ""
            h.append("  %s %s%s;  // %s%s" % (t, f.name, init, cstr(f.key), note))
        h.append("\n  bool operator==(const %s&) const = default;" % rec)
        h.append("};")
        custom = "  // hand-written" if rec in CUSTOM else ""
        h.append("void WriteTolk(JsonWriter& w, const %s& v);%s" % (rec, custom))
        h.append("void ReadTolk(const nlohmann::json& j, %s& out, TolkDecode& st);" % rec)
        h.append("// Compact JSON, or the client error of a value JSON cannot hold.")
        h.append("clienterror::Result<std::string> EncodeTolk(const %s& v);" % rec)
        h.append("// Fills out as far as body decodes; the first failure as a client error.")
        h.append("[[nodiscard]] clienterror::Error DecodeTolk(std::string_view body, %s& out);\n" % rec)
    h.append("}  // namespace %s\n" % ns)
    tag = re.sub(r"[^A-Za-z0-9]", "_", include_path.rsplit("/", 1)[-1].rsplit(".", 1)[0])
    h.append("// Every record of the table, for code that visits them all (tests).")
    h.append("#define SYLVANE_RECORD_LIST_%s(X) \\" % tag)
    for rec in order:
        h.append("  X(%s) \\" % rec)
    h.append("")

    c = ["// JSON forms of the records declared in %s; written by gen_records.py." % src,
         '#include "%s"\n' % include_path,
         "#include <nlohmann/json.hpp>\n",
         '#include "sylvane/sdk/tolk-client/errors.h"\n',
         "namespace %s {\n" % ns]
    for rec in ordered:
        fields = records[rec]
        if rec not in CUSTOM:
            c.append("void WriteTolk(JsonWriter& w, const %s& v) {" % rec)
            c.append("  w.Begin();")
            for f in fields:
                c.extend("  " + line for line in tolk_write(f, records, table))
            c.append("  w.End();\n}\n")
        c.append("void ReadTolk(const nlohmann::json& j, %s& out, TolkDecode& st) {" % rec)
        if fields:
            c.append("  static constexpr std::string_view kKeys[] = {%s};" % ", ".join(cstr(f.key) for f in fields))
            c.append("  if (!BeginTolkObject(j, st, %s)) return;" % cstr(rec))
            c.append("  for (auto it = j.begin(); it != j.end(); ++it) {")
            c.append("    switch (MatchTolkKey(kKeys, it.key())) {")
            for i, f in enumerate(fields):
                c.append("      case %d:\n        %s\n        break;" % (i, tolk_read(f, rec, records)))
            c.append("      default:\n        break;")
            c.append("    }\n  }\n}\n")
        else:
            c.append("  (void)out;\n  BeginTolkObject(j, st, %s);\n}\n" % cstr(rec))
        c.append("clienterror::Result<std::string> EncodeTolk(const %s& v) {" % rec)
        c.append("  JsonWriter w;\n  WriteTolk(w, v);\n  return w.Finish();\n}\n")
        c.append("clienterror::Error DecodeTolk(std::string_view body, %s& out) {" % rec)
        c.append("  return NewClientError(DecodeTolkBody(\n      body, [&out](const nlohmann::json& j, TolkDecode& st) { ReadTolk(j, out, st); }));")
        c.append("}\n")
    c.append("}  // namespace %s" % ns)
    write_outputs([(out_h, h), (out_cpp, c)])


if __name__ == "__main__":
    main()
