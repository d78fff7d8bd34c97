#!/usr/bin/env python3
"""Drive-service simulator: a stateful stand-in for the drive REST service.

Start:  python3 drive_sim.py [--tls-cert CERT --tls-key KEY] [--storage-dir DIR]
        Prints "PORT <api port>" once both listeners are up on 127.0.0.1
        (the HTTPS listener's port is in GET /__info). Stop it by killing it.

Two listeners:
  plain HTTP  the drive API (POST /v2/...) and the control paths (/__...)
  HTTPS       POST /v2/oauth/token (grant types refresh_token and
              authorization_code, form-encoded), when --tls-cert is given;
              the API paths answer there too.

State (in memory): one domain with drives; files and folders with ids,
parents, revisions, upper-case SHA-1 and CRC-64 (decimal text of the
CRC-64/XZ, read from an xz stream made with Python's lzma, never by the
client's code); upload
sessions whose part URLs point at the object storage base (default
"http://127.0.0.1:9/store", set with the "storage" control op; with
--storage-dir, completion reads "<dir>/<upload_id>/<part>" to hash the
content, and files added through the control path are stored as
"<dir>/<file_id>", where download URLs point); an upload's revision id is
given at creation and is the file's once completed, and folder listings
leave out uploads not completed; download URLs carrying "x-pelk-expires"
and "response-content-disposition"; a change log with cursors (decimal
sequence numbers); devices; sync mappings; share links with passwords and
share tokens; access tokens (requests with an unknown bearer token get
401 "AccessTokenInvalid" once "require_auth" is set).

Control paths (JSON bodies, never recorded):
  GET  /__info       {"tls_port", "cursor" (latest), "files" (count)}
  GET  /__tree?root=ID  the items below a folder, not trashed:
                     {"a/b.txt": {"type", "content_hash", "file_id"}, ...};
                     with &complete=1, as a listing shows them: no upload
                     that is not completed yet
  GET  /__trashed    {"hashes": [...]} of files in the recycle bin
  GET  /__requests   recorded API and token requests, oldest first:
                     {"method","path","headers":[[k,v]...],"body","listener",
                      "at" (seconds since the epoch, on arrival)}
  POST /__reset      forgets requests, scripts and all state
  POST /__script     a fault for the next N requests of a path:
                     {"path": P, "times": N (0: forever), "status": S,
                      "code": C, "message": M  (a JSON error body), or
                      "body": text, "ctype": C, "headers": {...},
                      "html": true (an HTML page), "empty": true (no body),
                      "stall_ms": MS (wait before answering),
                      "reset": true (close the connection unanswered)};
                     {"path": P, "clear": true} drops the path's faults
  POST /__state      cloud-side changes, one op per call:
                     {"op":"add_folder"|"add_file", "parent", "name",
                      ["drive_id","content"(text),"file_id",
                      "silent": true (no entry in the change log)]}
                      -> {"file_id"}
                     {"op":"add_files", "parent", "files": {"a/b.txt":
                      content (text), ...}, ["silent"]} makes the folders
                      on the way -> {"count"}
                     {"op":"rename", "file_id", "name"}
                     {"op":"move", "file_id", "parent"}
                     {"op":"trash"|"delete", "file_id"}
                     {"op":"edit", "file_id", "content"} (a new revision)
                     {"op":"add_code", "code", "user_id"} (sign-in codes)
                     {"op":"token", "access_token", "refresh_token",
                      "expire_time"} (what the next token answers carry)
                     {"op":"require_auth", "on": bool}
                     {"op":"revoke_tokens"} (every access token given so
                      far stops being taken, as an expired one)
                     {"op":"add_share", "share_id", "share_pwd",
                      "file_id", ["quorv": true]}
                     {"op":"storage", "base": URL}
                     {"op":"vpc", "internal_base": URL}
                     {"op":"keep_uploads", "on": bool} (with --storage-dir:
                      a completed upload is also stored whole as
                      "<dir>/<file_id>", so it can be downloaded)
                     {"op":"stuck_cursor", "on": bool} (list_delta pages
                      answer has_more without moving the cursor)
                     {"op":"logging_info", "endpoint", "log_project",
                      "log_store", "access_key_id", "access_key_secret",
                      "security_token", ["expires_in" (s)]} (what
                      /v2/app/get_logging_info answers; its default names
                      a dead endpoint)
Python API for tests written in Python: `Simulator` below (start, stop,
script, state, requests).
"""
import argparse
import bisect
import hashlib
import itertools
import json
import lzma
import os
import resource
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT_DRIVE = "1"
lock = threading.RLock()


# The cheapest compression there is: only the check of the stream is wanted.
_CRC_FILTERS = [{"id": lzma.FILTER_LZMA2, "dict_size": 4096, "mode": lzma.MODE_FAST, "nice_len": 2,
                 "mf": lzma.MF_HC3, "depth": 1, "lc": 0, "lp": 0, "pb": 0}]


def _load_lzma_crc64():
    import ctypes
    import ctypes.util
    name = ctypes.util.find_library("lzma")
    if not name:
        return None
    try:
        fn = ctypes.CDLL(name).lzma_crc64
    except (OSError, AttributeError):
        return None
    fn.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_uint64]
    fn.restype = ctypes.c_uint64
    return fn


_LZMA_CRC64 = _load_lzma_crc64()


def crc64_xz(data):
    """CRC-64/XZ of data as decimal text: liblzma's own CRC-64 where it can be
    called, else the check of the one block an xz stream of it holds."""
    if not data:
        return "0"  # xz writes no block (and no check) for empty input
    if _LZMA_CRC64 is not None:
        return str(_LZMA_CRC64(bytes(data), len(data), 0))
    xz = lzma.compress(data, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64, filters=_CRC_FILTERS)
    # Footer: CRC32, backward size, flags, magic; the index sits before it
    # and the block's 8-byte check just before the index.
    backward = struct.unpack_from("<I", xz, len(xz) - 8)[0]
    index_at = len(xz) - 12 - (backward + 1) * 4
    return str(struct.unpack_from("<Q", xz, index_at - 8)[0])


# Plain-Python SHA-1 runs at about 0.5 MiB/s: without libcrypto larger
# uploads skip the check.
SHA1_CTX_CHECK_MAX = 8 << 20


def _load_libcrypto():
    """OpenSSL's SHA1_Init/SHA1_Update keep the chaining words first in their
    context, so the state after any whole block can be read at C speed."""
    import ctypes
    import ctypes.util
    name = ctypes.util.find_library("crypto")
    if not name:
        return None
    try:
        lib = ctypes.CDLL(name)
        lib.SHA1_Init.argtypes = [ctypes.c_void_p]
        lib.SHA1_Update.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
    except (OSError, AttributeError):
        return None
    return lib


_LIBCRYPTO = _load_libcrypto()
if _LIBCRYPTO is not None:
    SHA1_CTX_CHECK_MAX = 1 << 40


def _sha1_states_c(data, want):
    import ctypes
    ctx = ctypes.create_string_buffer(128)  # SHA_CTX is 96 bytes
    _LIBCRYPTO.SHA1_Init(ctx)
    buf = (ctypes.c_char * len(data)).from_buffer_copy(data)
    base = ctypes.addressof(buf)
    out, done = {}, 0
    for off in want:
        _LIBCRYPTO.SHA1_Update(ctx, base + done, off - done)
        done = off
        out[off] = list(struct.unpack_from("<5I", ctx.raw, 0))
    return out


def sha1_states(data, offsets):
    """The five SHA-1 chaining words after data[:off] for each offset (a
    multiple of 64) in one pass (hashlib keeps its state to itself)."""
    want = sorted(set(offsets))
    if _LIBCRYPTO is not None:
        return _sha1_states_c(data, want)
    h = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0]
    rol = lambda x, k: ((x << k) | (x >> (32 - k))) & 0xFFFFFFFF
    out = {}
    end = want[-1] if want else 0
    for at in range(0, end + 64, 64):
        if at in out or at in want:
            out[at] = list(h)
        if at >= end:
            break
        w = list(struct.unpack(">16I", data[at:at + 64]))
        for t in range(16, 80):
            w.append(rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1))
        a, b, c, d, e = h
        for t in range(80):
            if t < 20:
                f, k = (b & c) | (~b & d), 0x5A827999
            elif t < 40:
                f, k = b ^ c ^ d, 0x6ED9EBA1
            elif t < 60:
                f, k = (b & c) | (b & d) | (c & d), 0x8F1BBCDC
            else:
                f, k = b ^ c ^ d, 0xCA62C1D6
            a, b, c, d, e = (rol(a, 5) + f + e + k + w[t]) & 0xFFFFFFFF, a, rol(b, 30), c, d
        h = [(x + y) & 0xFFFFFFFF for x, y in zip(h, (a, b, c, d, e))]
    return out


def sha1_state(data):
    """The chaining words after the whole blocks of data."""
    return sha1_states(data, [len(data) - len(data) % 64])[len(data) - len(data) % 64]


def sha1_upper(data):
    return hashlib.sha1(data).hexdigest().upper()


# CRC-64/XZ (reflected) polynomial, and the operators that run a CRC over
# 2**k zero bytes, made once: two CRCs of adjacent pieces then combine
# without reading the bytes again.
_CRC64_POLY = 0xC96C5795D7870F42
_CRC64_ZEROS = []


def _gf2_times(mat, vec):
    out, i = 0, 0
    while vec:
        if vec & 1:
            out ^= mat[i]
        vec >>= 1
        i += 1
    return out


def crc64_combine(crc1, crc2, len2):
    """CRC-64/XZ of A+B from the CRC-64s of A and of B (len2 bytes)."""
    if not _CRC64_ZEROS:
        odd = [_CRC64_POLY] + [1 << n for n in range(63)]  # one zero bit
        op = odd
        for _ in range(3):  # two, four, then eight zero bits
            op = [_gf2_times(op, row) for row in op]
        for _ in range(48):
            _CRC64_ZEROS.append(op)
            op = [_gf2_times(op, row) for row in op]
    k = 0
    while len2:
        if len2 & 1:
            crc1 = _gf2_times(_CRC64_ZEROS[k], crc1)
        len2 >>= 1
        k += 1
    return crc1 ^ crc2


def _stat_key(st):
    return st.st_ino, st.st_size, st.st_mtime_ns


# Part files hashed while the upload was still going: path -> (stat key,
# start offset, start words, SHA-1 context bytes, CRC-64). Storage writes a
# part under a temporary name and renames it when whole, so a part file
# that exists is complete, and one sent again is a new file.
PREHASHED = {}


def _prehash_one(path, off, words, busy):
    try:
        st = os.stat(path)
        ctx, crc = _digest_segment([(path, 0, st.st_size)], words, off, None, 0)
        if _stat_key(os.stat(path)) == _stat_key(st):
            PREHASHED[path] = (_stat_key(st), off, words, ctx.raw, crc)
    except (OSError, ApiError):
        pass  # gone or cut short meanwhile: completion hashes it itself
    finally:
        busy.discard(path)


def _prehash_loop():
    """Hashes each landed part of an open upload from the chaining words its
    client claimed for it, a few parts at once, so completion finds the work
    done. A part without a valid claim waits for completion."""
    from concurrent.futures import ThreadPoolExecutor
    pool = ThreadPoolExecutor(max_workers=max(1, min(4, os.cpu_count() or 2)))
    busy = set()
    while True:
        time.sleep(0.05)
        try:
            _prehash_round(pool, busy)
        except Exception as e:  # noqa: BLE001 - completion hashes what is left
            sys.stderr.write("prehash: %r\n" % (e,))


def _prehash_round(pool, busy):
    """One look at the open uploads: parts that landed go to the pool."""
    with lock:
        todo = [(os.path.join(ARGS.storage_dir, upload_id, str(n)), c.get("part_offset", 0), list(c.get("h", [])))
                for upload_id, up in S.uploads.items() for n, c in (up.get("sha1_ctx") or {}).items()]
    for path, off, words in todo:
        if path in busy or not _valid_words(words) or not isinstance(off, int) or off < 0 or off % 64:
            continue
        try:
            st = os.stat(path)
        except OSError:
            continue
        words = words if off else _SHA1_IV
        got = PREHASHED.get(path)
        if got and got[0] == _stat_key(st) and got[1] == off and got[2] == words:
            continue
        busy.add(path)
        pool.submit(_prehash_one, path, off, words, busy)


_SHA1_IV = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0]


def _valid_words(words):
    return isinstance(words, list) and len(words) == 5 and all(isinstance(w, int) and 0 <= w < 1 << 32
                                                               for w in words)


def _digest_segment(ranges, start_words, start_off, keep_fd, out_at):
    """SHA-1 context and CRC-64 of the bytes of `ranges` ((path, offset,
    length) in order), the SHA-1 taken up from `start_words` after
    `start_off` bytes; the bytes are also written to keep_fd at out_at."""
    import ctypes
    if keep_fd is None and len(ranges) == 1 and ranges[0][1] == 0 and ranges[0][0] in PREHASHED:
        path = ranges[0][0]
        key, off, words, raw, crc = PREHASHED[path]
        try:
            st = os.stat(path)
        except OSError:
            st = None
        if st and key == _stat_key(st) and st.st_size == ranges[0][2] and off == start_off and words == start_words:
            ctx = ctypes.create_string_buffer(raw, 128)
            return ctx, crc
    ctx = ctypes.create_string_buffer(128)
    _LIBCRYPTO.SHA1_Init(ctx)
    if start_off:
        bits = start_off * 8
        ctypes.memmove(ctx, struct.pack("<7I", *start_words, bits & 0xFFFFFFFF, bits >> 32), 28)
    buf = bytearray(8 << 20)
    addr = ctypes.addressof((ctypes.c_char * len(buf)).from_buffer(buf))
    crc = 0
    for path, at, length in ranges:
        with open(path, "rb", buffering=0) as fh:
            fh.seek(at)
            while length:
                n = fh.readinto(memoryview(buf)[:min(len(buf), length)])
                if not n:
                    raise ApiError(400, "InvalidParameter.PartInfoList", "part shorter than listed")
                _LIBCRYPTO.SHA1_Update(ctx, addr, n)
                crc = _LZMA_CRC64(addr, n, crc)
                if keep_fd is not None:
                    os.pwrite(keep_fd, memoryview(buf)[:n], out_at)
                    out_at += n
                length -= n
    return ctx, crc


def digest_parts(paths, claims, keep=None):
    """(size, upper-case SHA-1, CRC-64 text, {offset: chaining words}) of the
    parts in order. `claims` maps offsets (multiples of 64) to the chaining
    words a client says hold there: the data is cut at them and the pieces
    hashed at once on threads (the C calls let go of the interpreter), each
    taken up from its claimed words. The words given back at an offset are
    those the piece before it ended with, so they match every claim only
    when each claim is true. The bytes are copied to the file `keep`."""
    sizes = [os.path.getsize(p) for p in paths]
    total = sum(sizes)
    if _LIBCRYPTO is None or _LZMA_CRC64 is None:
        # Without the C hashes: the whole upload in memory, the slow way.
        chunks = []
        for p in paths:
            with open(p, "rb") as fh:
                chunks.append(fh.read())
        data = b"".join(chunks)
        if keep is not None:
            keep.write(data)
        want = sorted(claims)
        return len(data), sha1_upper(data), crc64_xz(data), sha1_states(data, want) if want else {}
    import ctypes
    from concurrent.futures import ThreadPoolExecutor
    cuts = sorted({0, total} | {off for off in claims if off < total})
    segments = []
    for a, b in zip(cuts, cuts[1:]):
        ranges, at = [], 0
        for p, n in zip(paths, sizes):
            lo, hi = max(a, at), min(b, at + n)
            if lo < hi:
                ranges.append((p, lo - at, hi - lo))
            at += n
        segments.append((a, b, ranges))
    iv = _SHA1_IV
    states = {0: iv}
    keep_fd = keep.fileno() if keep is not None else None

    def start(a):
        words = claims.get(a) if a else None
        # A malformed claim cannot hold; the piece's end words will show it.
        return words if _valid_words(words) else iv
    workers = max(1, min(len(segments), os.cpu_count() or 2, 8))
    with ThreadPoolExecutor(max_workers=workers) as pool:
        runs = [pool.submit(_digest_segment, ranges, start(a), a, keep_fd, a)
                for a, b, ranges in segments]
        done = [r.result() for r in runs]
    crc = 0
    for (a, b, _), (ctx, part_crc) in zip(segments, done):
        states[b] = list(struct.unpack_from("<5I", ctx.raw, 0))
        crc = crc64_combine(crc, part_crc, b - a)
    if not segments:
        return 0, sha1_upper(b""), "0", states
    md = bytearray(20)
    _LIBCRYPTO.SHA1_Final((ctypes.c_char * 20).from_buffer(md), done[-1][0])
    return total, bytes(md).hex().upper(), str(crc), states


LAST_MS = [0]


def now_rfc3339(t=None):
    """The given second, or now in milliseconds: every call for now is a
    later instant than the one before, as changes are on the drive."""
    if t is not None:
        return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".000Z"
    with lock:
        ms = max(int(time.time() * 1000), LAST_MS[0] + 1)
        LAST_MS[0] = ms
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ms // 1000)) + ".%03dZ" % (ms % 1000)


class State:
    def __init__(self):
        self.reset()

    def reset(self):
        self.requests = []
        self.scripts = {}
        self.seq = 100
        self.files = {}
        # Folder id -> {file id: item}: listings and name checks look at one
        # folder, not every item of the drive.
        self.kids = {}
        self.changes = []  # (seq, op, file dict copy, ext_info, ancestors)
        self.uploads = {}
        self.keep_uploads = False
        # Answers of completed uploads: a completion retried after its answer
        # was lost (a client time-out) gets the same answer again.
        self.completed = {}
        self.devices = []
        self.mappings = []
        self.codes = {}
        self.tokens = {"tok-initial": "user-1"}
        self.next_token = None
        self.logging_info = {}
        self.require_auth = False
        self.shares = {}
        self.share_tokens = {}
        self.storage = "http://127.0.0.1:9/store"
        self.internal_base = ""
        self.stuck_cursor = False
        self.counter = 0
        self.drives = {ROOT_DRIVE: {"drive_id": ROOT_DRIVE, "domain_id": "dom", "drive_name": "Default",
                                    "drive_type": "normal", "owner": "user-1", "owner_type": "user",
                                    "status": "enabled", "total_size": 10 ** 12, "used_size": 0,
                                    "creator": "user-1", "description": "", "created_at": now_rfc3339()}}
        self.put({"drive_id": ROOT_DRIVE, "domain_id": "dom", "file_id": "root", "name": "root",
                  "type": "folder", "parent_file_id": "", "trashed": False,
                  "created_at": now_rfc3339(), "updated_at": now_rfc3339(), "revision_id": "r0"})

    def put(self, f):
        self.files[f["file_id"]] = f
        self.kids.setdefault(f.get("parent_file_id"), {})[f["file_id"]] = f

    def reparent(self, f, parent):
        self.kids.get(f.get("parent_file_id"), {}).pop(f["file_id"], None)
        f["parent_file_id"] = parent
        self.kids.setdefault(parent, {})[f["file_id"]] = f

    def drop(self, fid):
        f = self.files.pop(fid)
        self.kids.get(f.get("parent_file_id"), {}).pop(fid, None)

    def new_id(self, prefix):
        self.counter += 1
        return "%s%08x%04d" % (prefix, int(time.time()) & 0xffffffff, self.counter)

    def ancestors(self, fid):
        out = []
        f = self.files.get(fid)
        while f and f.get("parent_file_id") and f["parent_file_id"] not in out:
            out.append(f["parent_file_id"])
            f = self.files.get(f["parent_file_id"])
        return out

    def refuse_cycle(self, fid, to):
        """A folder never moves into itself or below itself."""
        if to == fid or fid in self.ancestors(to):
            raise ApiError(400, "InvalidParameter.ToParentFileId", "a folder cannot move below itself")

    def log(self, op, f, ext=None):
        self.seq += 1
        self.changes.append((self.seq, op, dict(f), ext, self.ancestors(f["file_id"])))

    def children(self, parent):
        return sorted((f for f in self.kids.get(parent, {}).values() if not f.get("trashed")), key=lambda f: f["name"])

    def name_taken(self, parent, name, but=None):
        return any(f["name"] == name and f["file_id"] != but for f in self.children(parent))

    def add(self, parent, name, kind, drive_id=ROOT_DRIVE, content=None, file_id=None, meta=None, silent=False):
        fid = file_id or self.new_id("f")
        f = {"drive_id": drive_id, "domain_id": "dom", "file_id": fid, "name": name, "type": kind,
             "parent_file_id": parent, "trashed": False, "created_at": now_rfc3339(),
             "updated_at": now_rfc3339(), "revision_id": self.new_id("r"), "status": "available"}
        if kind == "file":
            data = content if content is not None else b""
            f.update({"size": len(data), "content_hash": sha1_upper(data), "content_hash_name": "sha1",
                      "crc64_hash": crc64_xz(data), "revisions": []})
        if meta:
            f.update(meta)
        self.put(f)
        if not silent:
            self.log("create", f)
        return f


S = State()


def public(f):
    return {k: v for k, v in f.items() if k not in ("revisions", "content")}


class ApiError(Exception):
    def __init__(self, status, code, message=""):
        super().__init__(code)
        self.status, self.code, self.message = status, code, message


def need(body, key):
    v = body.get(key)
    if v is None:
        raise ApiError(400, "InvalidParameterMissing", "missing " + key)
    return v


def get_file(fid):
    f = S.files.get(fid)
    if f is None:
        raise ApiError(404, "NotFound.File", "file not found: %s" % fid)
    return f


def page(items, marker, limit):
    start = int(marker) if marker else 0
    limit = int(limit or 100) or 100
    chunk = items[start:start + limit]
    nxt = str(start + limit) if start + limit < len(items) else ""
    return chunk, nxt


# ------------------------------------------------------------------ the API

def op_create(body, headers, proof=False):
    parent = body.get("parent_file_id", "root")
    get_file(parent)
    name = need(body, "name")
    kind = body.get("type", "file")
    mode = body.get("check_name_mode", "refuse")
    existing = [f for f in S.children(parent) if f["name"] == name]
    # A request that names the existing file asks for its new revision.
    revise = bool(existing) and body.get("file_id") == existing[0]["file_id"]
    last = body.get("last_revision_id")
    if last and body.get("file_id") in S.files:
        stale_revision(S.files[body["file_id"]], last)
    if existing and mode == "refuse" and not revise:
        e = existing[0]
        return {"file_id": e["file_id"], "file_name": name, "parent_file_id": parent, "exist": True,
                "type": e["type"], "drive_id": e["drive_id"], "domain_id": "dom", "rapid_upload": False}
    if existing and mode == "auto_rename":
        base, dot, ext = name.rpartition(".")
        n = 1
        while S.name_taken(parent, name):
            name = ("%s(%d).%s" % (base, n, ext)) if dot and base else "%s(%d)" % (name.split("(")[0], n)
            n += 1
    if kind == "folder":
        f = S.add(parent, name, "folder", body.get("drive_id") or ROOT_DRIVE)
        return {"file_id": f["file_id"], "file_name": name, "parent_file_id": parent, "type": "folder",
                "drive_id": f["drive_id"], "domain_id": "dom", "exist": False}
    size = int(body.get("size") or 0)
    chash = (body.get("content_hash") or "").upper()
    # The first match is all that is used; stopping there keeps a drive of
    # many files cheap when every empty file matches the first one.
    src = next((f for f in S.files.values() if f.get("content_hash") == chash and f.get("size") == size
                and f.get("type") == "file" and f.get("status") == "available"), None) \
        if chash and (size == 0 or proof) else None
    if src is not None:
        upload_id = S.new_id("u")
        meta = {"size": size, "content_hash": chash, "content_hash_name": "sha1", "crc64_hash": src["crc64_hash"],
                "upload_id": upload_id}
        if existing and (mode == "overwrite" or revise):
            # A new revision of the file at the name, not a second file of it;
            # known content needs no parts, so an upload still waiting for
            # them (one cut short and sent again) is whole now.
            f = existing[0]
            f.update(meta, revision_id=S.new_id("r"), updated_at=now_rfc3339(), status="available")
            f.setdefault("revisions", []).append({"revision_id": f["revision_id"], "size": size,
                                                  "content_hash": chash, "created_at": f["updated_at"]})
            S.log("overwrite", f)
        else:
            f = S.add(parent, name, "file", body.get("drive_id") or ROOT_DRIVE, meta=meta)
        return {"file_id": f["file_id"], "file_name": name, "parent_file_id": parent, "rapid_upload": True,
                "upload_id": upload_id, "revision_id": f["revision_id"], "type": "file",
                "drive_id": f["drive_id"], "domain_id": "dom", "exist": False}
    if existing and (mode == "overwrite" or revise):
        f = existing[0]
    else:
        f = {"drive_id": body.get("drive_id") or ROOT_DRIVE, "domain_id": "dom", "file_id": S.new_id("f"),
             "name": name, "type": "file", "parent_file_id": parent, "trashed": False, "status": "uploading",
             "created_at": now_rfc3339(), "updated_at": now_rfc3339(), "revision_id": S.new_id("r"),
             "size": size, "revisions": []}
        S.put(f)
    upload_id = S.new_id("u")
    parts = body.get("part_info_list") or [{"part_number": 1}]
    # The revision the upload makes is named now and becomes the file's at
    # completion (a new file's is the one it was made with).
    revision = S.new_id("r") if existing else f["revision_id"]
    S.uploads[upload_id] = {"file_id": f["file_id"], "parts": [p.get("part_number", i + 1) for i, p in
                                                               enumerate(parts)], "size": size, "hash": chash,
                            "overwrite": bool(existing), "ctx": parts, "revision_id": revision,
                            "last_revision_id": last if revise else None}
    return {"file_id": f["file_id"], "file_name": name, "parent_file_id": parent, "upload_id": upload_id,
            "rapid_upload": False, "revision_id": revision, "type": "file", "drive_id": f["drive_id"],
            "domain_id": "dom", "exist": False, "part_info_list": part_urls(upload_id, parts)}


def part_urls(upload_id, parts):
    out = []
    for i, p in enumerate(parts):
        n = p.get("part_number", i + 1)
        url = "%s/%s/%d?x-pelk-expires=%d" % (S.storage, upload_id, n, int(time.time()) + 3600)
        out.append({"part_number": n, "part_size": p.get("part_size", 0), "upload_url": url,
                    "internal_upload_url": (S.internal_base + "/%s/%d" % (upload_id, n)) if S.internal_base else ""})
    return out


def store_object(file_id, data):
    """With --storage-dir, the object a download URL names: <dir>/<file id>."""
    if ARGS.storage_dir:
        tmp = os.path.join(ARGS.storage_dir, file_id + ".part")
        with open(tmp, "wb") as fh:
            fh.write(data)
        os.replace(tmp, os.path.join(ARGS.storage_dir, file_id))


def tree(root, complete=False):
    """Items below a folder that are not trashed: {relative path: {type, content_hash, file_id}}.

    With `complete`, uploads not completed yet are left out, as listings leave them out."""
    out = {}
    children = {}
    for f in S.files.values():
        children.setdefault(f.get("parent_file_id"), []).append(f)
    todo = [(root, "")]
    while todo:
        fid, prefix = todo.pop()
        for f in children.get(fid, []):
            if f.get("trashed") or f["file_id"] == fid:
                continue
            if complete and f.get("status") == "uploading":
                continue
            path = prefix + f["name"]
            out[path] = {"type": f["type"], "content_hash": f.get("content_hash", ""), "file_id": f["file_id"]}
            if f["type"] == "folder":
                todo.append((f["file_id"], path + "/"))
    return out


def trashed():
    """Content hashes of the files in the recycle bin, also those below a trashed folder."""
    out = []
    for f in S.files.values():
        if f["type"] != "file" or f.get("status") != "available":
            continue
        if f.get("trashed") or any(S.files[a].get("trashed") for a in S.ancestors(f["file_id"]) if a in S.files):
            out.append(f.get("content_hash", ""))
    return {"hashes": out}


def op_complete(body, headers):
    up = S.uploads.get(need(body, "upload_id"))
    if up is None:
        if body["upload_id"] in S.completed:
            return S.completed[body["upload_id"]]
        raise ApiError(404, "NotFound.UploadId", "upload not found")
    f = get_file(up["file_id"])
    # The revision the upload replaces must still be the file's when it
    # lands: another device's revision in between is not overwritten.
    last = body.get("last_revision_id") or up.get("last_revision_id")
    if last and up["overwrite"]:
        stale_revision(f, last)
    if ARGS.storage_dir:
        paths = []
        for n in up["parts"]:
            p = os.path.join(ARGS.storage_dir, body["upload_id"], str(n))
            if not os.path.exists(p):
                raise ApiError(400, "InvalidParameter.PartInfoList", "part %d missing" % n)
            paths.append(p)
        total = sum(os.path.getsize(p) for p in paths)
        ctxs = sorted((up.get("sha1_ctx") or {}).items()) if total <= SHA1_CTX_CHECK_MAX else []
        offs = [c.get("part_offset", 0) for _, c in ctxs]
        if any(off > total or off % 64 for off in offs):
            raise ApiError(400, "InvalidParameter.ParallelSha1Ctx", "part offset outside the data")
        claims = {}
        for _, c in ctxs:
            claims.setdefault(c.get("part_offset", 0), [int(h) for h in c.get("h", [])])
        # Downloads of the file read the object storage under its id.
        keep = os.path.join(ARGS.storage_dir, f["file_id"] + ".part") if S.keep_uploads else None
        with open(keep or os.devnull, "wb") as out:
            size, chash, crc, states = digest_parts(paths, claims, out if keep else None)
        for n, ctx in ctxs:
            if states[ctx.get("part_offset", 0)] != [int(h) for h in ctx.get("h", [])]:
                if keep:
                    os.unlink(keep)
                raise ApiError(400, "InvalidParameter.ParallelSha1Ctx", "part %d: SHA-1 state differs" % n)
        if keep:
            os.replace(keep, os.path.join(ARGS.storage_dir, f["file_id"]))
        for p in paths:
            PREHASHED.pop(p, None)
        f.update({"size": size, "content_hash": chash, "crc64_hash": crc})
    else:
        f.update({"content_hash": up["hash"] or sha1_upper(b""), "crc64_hash": crc64_xz(b"") if not up["size"]
                  else f.get("crc64_hash", "0")})
    f["content_hash_name"] = "sha1"
    f["status"] = "available"
    # A file names the upload that made its current revision.
    f["upload_id"] = body["upload_id"]
    f["revision_id"] = up.get("revision_id") or S.new_id("r")
    f["updated_at"] = now_rfc3339()
    f.setdefault("revisions", []).append({"revision_id": f["revision_id"], "size": f["size"],
                                          "content_hash": f["content_hash"], "created_at": f["updated_at"]})
    del S.uploads[body["upload_id"]]
    S.log("overwrite" if up["overwrite"] else "create", f)
    S.completed[body["upload_id"]] = public(f)
    return S.completed[body["upload_id"]]


def share_check(body, headers):
    sid = body.get("share_id")
    if not sid:
        return
    tok = headers.get("x-share-token")
    if tok is None or S.share_tokens.get(tok) != sid:
        raise ApiError(401, "ShareLinkTokenInvalid", "share token invalid")


def op_get(body, headers):
    share_check(body, headers)
    return public(get_file(need(body, "file_id")))


def op_list(body, headers):
    share_check(body, headers)
    parent = need(body, "parent_file_id")
    f = S.files.get(parent)
    if f is None:
        raise ApiError(404, "NotFound", "parent not found")
    # An upload not completed yet is no item of the folder.
    items, nxt = page([public(c) for c in S.children(parent) if c.get("status") != "uploading"], body.get("marker"),
                      body.get("limit"))
    return {"items": items, "next_marker": nxt}


def live_file(fid):
    """A file that is not in the recycle bin, nor below a folder that is: the
    drive answers a rename or move of a trashed item as not found."""
    f = get_file(fid)
    if f.get("trashed") or any(S.files[a].get("trashed") for a in S.ancestors(fid) if a in S.files):
        raise ApiError(404, "NotFound.File", "file not found: %s" % fid)
    return f


def op_update(body, headers):
    f = live_file(need(body, "file_id"))
    if "name" in body:
        if S.name_taken(f["parent_file_id"], body["name"], f["file_id"]):
            raise ApiError(409, "AlreadyExist", "name taken")
        f["name"] = body["name"]
    if "user_meta" in body:
        f["user_meta"] = body["user_meta"]
    f["updated_at"] = now_rfc3339()
    S.log("update", f)
    return public(f)


def op_move(body, headers):
    f = live_file(need(body, "file_id"))
    src = f["parent_file_id"]
    to = need(body, "to_parent_file_id")
    live_file(to)
    S.refuse_cycle(f["file_id"], to)
    name = body.get("new_name") or f["name"]
    while S.name_taken(to, name, f["file_id"]):
        name = "(1)" + name if body.get("check_name_mode") == "auto_rename" else None
        if name is None:
            raise ApiError(409, "AlreadyExist", "name taken")
    S.reparent(f, to)
    f["name"] = name
    if body.get("to_drive_id"):
        f["drive_id"] = body["to_drive_id"]
    S.log("move", f, {"move_type": "move", "src_parent_file_id": src})
    return {"file_id": f["file_id"], "drive_id": f["drive_id"], "domain_id": "dom", "exist": False}


def stale_revision(f, last):
    """Refuses a change made on top of `last` when the file has another
    revision now (another device's edit came in between)."""
    if f["type"] == "file" and last != f.get("revision_id"):
        raise ApiError(412, "PreconditionFailed", "the file has a newer revision")


def op_trash(body, headers):
    f = get_file(need(body, "file_id"))
    if body.get("check_folder_empty") and f["type"] == "folder" and S.children(f["file_id"]):
        raise ApiError(400, "NotEmpty", "folder not empty")
    # The revision the caller last knew: a newer one (another device's
    # edit) is not trashed with it.
    last = body.get("last_revision_id")
    if last:
        stale_revision(f, last)
    f["trashed"] = True
    f["trashed_at"] = now_rfc3339()
    S.log("trash", f)
    return {"file_id": f["file_id"], "drive_id": f["drive_id"], "domain_id": "dom"}


def op_delete(body, headers):
    f = get_file(need(body, "file_id"))
    S.drop(f["file_id"])
    S.log("delete", f)
    return {"file_id": f["file_id"], "drive_id": f["drive_id"], "domain_id": "dom"}


def op_copy(body, headers):
    f = get_file(need(body, "file_id"))
    meta = {k: f[k] for k in ("size", "content_hash", "content_hash_name", "crc64_hash") if k in f}
    c = S.add(need(body, "to_parent_file_id"), f["name"], f["type"], body.get("to_drive_id") or f["drive_id"],
              meta=meta)
    return {"file_id": c["file_id"], "async_task_id": "", "drive_id": c["drive_id"], "domain_id": "dom"}


def op_batch(body, headers):
    out = []
    for r in body.get("requests") or []:
        sub = r.get("body") or {}
        try:
            f = get_file(sub.get("file_id"))
            out.append({"id": r.get("id"), "status": 200, "body": public(f)})
        except ApiError as e:
            out.append({"id": r.get("id"), "status": e.status, "body": {"code": e.code, "message": e.message}})
    return {"responses": out}


def op_download_url(body, headers):
    share_check(body, headers)
    f = get_file(need(body, "file_id"))
    exp = int(time.time()) + int(body.get("expire_sec") or 900)
    disp = urllib.parse.quote("attachment; filename*=UTF-8''" + urllib.parse.quote(f["name"]), safe="")
    url = "%s/%s?x-pelk-expires=%d&response-content-disposition=%s" % (S.storage, f["file_id"], exp, disp)
    out = {"url": url, "size": f.get("size", 0), "content_hash": f.get("content_hash", ""),
           "content_hash_name": "sha1", "crc64_hash": f.get("crc64_hash", ""), "revision_id": f["revision_id"],
           "expiration": now_rfc3339(exp)}
    if S.internal_base:
        out["internal_url"] = "%s/%s?x-pelk-expires=%d" % (S.internal_base, f["file_id"], exp)
    return out


def op_upload_url(body, headers):
    up = S.uploads.get(need(body, "upload_id"))
    if up is None:
        raise ApiError(404, "NotFound.UploadId", "upload not found")
    # Parts first named here (parallel uploads list only part 1 on create)
    # join the upload; their SHA-1 states are checked on completion.
    for i, p in enumerate(body.get("part_info_list") or []):
        n = p.get("part_number", i + 1)
        if n not in up["parts"]:
            up["parts"].append(n)
        if p.get("parallel_sha1_ctx"):
            up.setdefault("sha1_ctx", {})[n] = p["parallel_sha1_ctx"]
    up["parts"].sort()
    return {"upload_id": body["upload_id"], "file_id": up["file_id"], "domain_id": "dom",
            "part_info_list": part_urls(body["upload_id"], body.get("part_info_list") or [])}


def op_list_parts(body, headers):
    up = S.uploads.get(need(body, "upload_id"))
    if up is None:
        raise ApiError(404, "NotFound.UploadId", "upload not found")
    done = []
    if ARGS.storage_dir:
        for n in up["parts"]:
            p = os.path.join(ARGS.storage_dir, body["upload_id"], str(n))
            if os.path.exists(p):
                done.append({"part_number": n, "part_size": os.path.getsize(p), "etag": "\"e%d\"" % n})
    marker = int(body.get("part_number_marker") or 0)
    done = [d for d in done if d["part_number"] > marker]
    limit = int(body.get("limit") or 100)
    nxt = str(done[limit - 1]["part_number"]) if len(done) > limit else ""
    return {"upload_id": body["upload_id"], "file_id": up["file_id"], "uploaded_parts": done[:limit],
            "next_part_number_marker": nxt}


def latest_cursor():
    return str(S.seq)


def op_last_cursor(body, headers):
    return {"cursor": latest_cursor()}


def op_list_delta(body, headers):
    cursor = body.get("cursor", "")
    root = body.get("sync_root_id", "")
    try:
        start = int(cursor)
    except ValueError:
        raise ApiError(404, "NotFound.Cursor", "cursor not found")
    if start > S.seq or start < 100:
        raise ApiError(404, "NotFound.Cursor", "cursor not found")
    limit = int(body.get("limit") or 100)
    picked, last = [], start
    # The log is in sequence order: start after the cursor, not at the
    # oldest change.
    at = bisect.bisect_right(S.changes, start, key=lambda c: c[0])
    for seq, op, f, ext, anc in itertools.islice(S.changes, at, None):
        if root and root != "root" and root not in anc:
            last = seq
            continue
        if len(picked) == limit:
            break
        item = {"op": op, "file_id": f["file_id"], "file": public(f)}
        if ext:
            item["ext_info"] = ext
        picked.append(item)
        last = seq
    more = bool(S.changes) and S.changes[-1][0] > last
    if S.stuck_cursor:
        return {"items": picked, "cursor": cursor, "has_more": True}
    return {"items": picked, "cursor": str(last), "has_more": more}


def op_revisions(body, headers):
    f = get_file(need(body, "file_id"))
    items = [dict(r, file_id=f["file_id"], drive_id=f["drive_id"], domain_id="dom", content_hash_name="sha1",
                  is_latest_version=(r["revision_id"] == f["revision_id"]))
             for r in reversed(f.get("revisions", []))]
    items, nxt = page(items, body.get("marker"), body.get("limit"))
    return {"items": items, "next_marker": nxt}


def subtree(fid):
    out = []
    for c in S.children(fid):
        out.append(c)
        if c["type"] == "folder":
            out.extend(subtree(c["file_id"]))
    return out


def op_dir_size(body, headers):
    fs = subtree(get_file(need(body, "file_id"))["file_id"])
    return {"size": sum(f.get("size", 0) for f in fs), "file_count": sum(f["type"] == "file" for f in fs),
            "dir_count": sum(f["type"] == "folder" for f in fs)}


def op_folder_info(body, headers):
    get_file(need(body, "file_id"))
    return {"total_size": 10 ** 12, "used_size": sum(f.get("size", 0) for f in S.files.values())}


def op_scan(body, headers):
    items = sorted((public(f) for f in S.files.values() if f["file_id"] != "root"), key=lambda f: f["file_id"])
    items, nxt = page(items, body.get("marker"), body.get("limit"))
    return {"items": items, "next_marker": nxt}


def op_search(body, headers):
    q = body.get("query", "")
    needle = q.split('"')[1] if '"' in q else q
    items = sorted((public(f) for f in S.files.values() if needle in f["name"] and f["file_id"] != "root"),
                   key=lambda f: f["name"])
    items, nxt = page(items, body.get("marker"), body.get("limit"))
    return {"items": items, "next_marker": nxt}


def op_drive_get(body, headers):
    d = S.drives.get(body.get("drive_id", ""))
    if d is None:
        raise ApiError(404, "NotFound.Drive", "drive not found")
    return d


def op_drive_list(body, headers):
    items, nxt = page(list(S.drives.values()), body.get("marker"), body.get("limit"))
    return {"items": items, "next_marker": nxt}


def op_group_drives(body, headers):
    return {"items": [], "next_marker": "", "root_group_drive": dict(S.drives[ROOT_DRIVE], drive_id="g0")}


def op_logging(body, headers):
    info = {"endpoint": "127.0.0.1:1", "log_project": "proj", "log_store": "store", "access_key_id": "AKID",
            "access_key_secret": "AKSECRET", "security_token": "STS", "trace_instance": "trace-1"}
    info.update(S.logging_info)
    expires_in = info.pop("expires_in", 3600)
    info["expiration"] = now_rfc3339(time.time() + float(expires_in))
    return info


def op_async_task(body, headers):
    return {"async_task_id": need(body, "async_task_id"), "state": "Succeed"}


def op_bind(body, headers):
    d = {"device_id": S.new_id("d"), "device_name": body.get("device_name", ""),
         "device_type": body.get("device_type", ""), "device_info": body.get("device_info", ""),
         "created_at": now_rfc3339(), "updated_at": now_rfc3339()}
    S.devices.append(d)
    return d


def op_devices(body, headers):
    items, nxt = page(S.devices, body.get("marker"), body.get("limit"))
    return {"items": items, "marker": nxt}


def op_map_create(body, headers):
    get_file(need(body, "file_id"))
    m = {k: body.get(k) for k in ("drive_id", "file_id", "sync_mode", "device_name", "fs_id", "local_path",
                                  "addition_data", "custom_meta") if k in body}
    m.update({"created_at": now_rfc3339(), "updated_at": now_rfc3339()})
    exist = any(x["file_id"] == m["file_id"] and x.get("local_path") == m.get("local_path") for x in S.mappings)
    if not exist:
        S.mappings.append(m)
    return dict(m, name=body.get("name", ""), exist=exist)


def op_map_delete(body, headers):
    before = len(S.mappings)
    S.mappings = [m for m in S.mappings if not (m["file_id"] == body.get("sync_root_id") and
                                                m.get("local_path") == body.get("local_path"))]
    if len(S.mappings) == before:
        raise ApiError(404, "NotFound.File", "mapping not found")
    return None


def op_map_list(body, headers):
    items = [m for m in S.mappings if m.get("device_name") == body.get("device_name")]
    items, nxt = page(items, body.get("marker"), body.get("limit"))
    return {"items": items, "marker": nxt}


def op_share_get(body, headers):
    s = S.shares.get(need(body, "share_id"))
    if s is None:
        raise ApiError(404, "NotFound.ShareLink", "share not found")
    return {"share_name": s.get("name", "share"), "creator_id": "user-1", "creator_name": "Owner",
            "expiration": "", "disable_download": False, "require_login": False, "updated_at": now_rfc3339()}


def op_share_token(body, headers):
    s = S.shares.get(need(body, "share_id"))
    if s is None:
        raise ApiError(404, "NotFound.ShareLink", "share not found")
    if s.get("quorv"):
        raise ApiError(400, "InvalidParameter.QuorvParam", "verification needed")
    if body.get("share_pwd", None) != s.get("share_pwd", ""):
        raise ApiError(400, "InvalidResource.SharePwd", "wrong password")
    tok = S.new_id("st")
    S.share_tokens[tok] = body["share_id"]
    out = {"share_token": tok}
    out["expires_in"] = int(body["expire_sec"]) if "expire_sec" in body else 7200
    return out


ROUTES = {
    "/v2/file/create": op_create,
    "/v2/file/create_with_proof": lambda b, h: op_create(b, h, proof=True),
    "/v2/file/complete": op_complete, "/v2/file/get": op_get, "/v2/file/list": op_list,
    "/v2/file/update": op_update, "/v2/file/move": op_move, "/v2/recyclebin/trash": op_trash,
    "/v2/file/delete": op_delete, "/v2/file/copy": op_copy, "/v2/batch": op_batch,
    "/v2/file/get_download_url": op_download_url, "/v2/file/get_upload_url": op_upload_url,
    "/v2/file/list_uploaded_parts": op_list_parts, "/v2/file/get_last_cursor": op_last_cursor,
    "/v2/file/list_delta": op_list_delta, "/v2/file/revision/list": op_revisions,
    "/v2/file/get_dir_size_info": op_dir_size, "/v2/file/get_folder_info": op_folder_info,
    "/v2/file/scan": op_scan, "/v2/file/search": op_search,
    "/v2/file/list_received_file": lambda b, h: {"items": [], "next_marker": ""},
    "/v2/drive/get": op_drive_get, "/v2/drive/list": op_drive_list, "/v2/drive/list_my_drives": op_drive_list,
    "/v2/drive/list_my_group_drive": op_group_drives, "/v2/app/get_logging_info": op_logging,
    "/v2/async_task/get": op_async_task, "/v2/device/bind": op_bind, "/v2/device/list": op_devices,
    "/v2/sync_mapping/create": op_map_create, "/v2/sync_mapping/delete": op_map_delete,
    "/v2/sync_mapping/list": op_map_list, "/v2/share_link/get_by_anonymous": op_share_get,
    "/v2/share_link/get_share_token": op_share_token,
}
ANONYMOUS = {"/v2/share_link/get_by_anonymous", "/v2/share_link/get_share_token"}


def op_token(form):
    grant = form.get("grant_type", "")
    if grant == "authorization_code":
        user = S.codes.pop(form.get("code", ""), None)
        if user is None:
            raise ApiError(400, "InvalidCode", "invalid code")
    elif grant == "refresh_token":
        if not form.get("refresh_token"):
            raise ApiError(400, "InvalidRefreshToken", "invalid refresh token")
        user = "user-1"
    else:
        raise ApiError(400, "UnsupportedGrantType", grant)
    nxt = S.next_token or {}
    access = nxt.get("access_token") or S.new_id("at")
    refresh = nxt.get("refresh_token") or S.new_id("rt")
    S.tokens[access] = user
    expire = nxt.get("expire_time") or time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 7200))
    return {"access_token": access, "refresh_token": refresh, "expire_time": expire, "user_id": user,
            "token_type": "Bearer"}


def op_state(spec):
    op = spec["op"]
    if op in ("add_folder", "add_file"):
        content = spec.get("content")
        f = S.add(spec.get("parent", "root"), spec["name"], "folder" if op == "add_folder" else "file",
                  spec.get("drive_id", ROOT_DRIVE), None if content is None else content.encode(), spec.get("file_id"),
                  silent=bool(spec.get("silent")))
        if op == "add_file":
            store_object(f["file_id"], (content or "").encode())
        return {"file_id": f["file_id"], "cursor": latest_cursor()}
    if op == "add_files":
        # A whole tree in one call: folders on the way are made once.
        made, folders = 0, {}
        for rel, content in sorted(spec["files"].items()):
            parent = spec.get("parent", "root")
            *dirs, name = rel.split("/")
            for d in dirs:
                if (parent, d) not in folders:
                    hit = next((c for c in S.children(parent) if c["name"] == d), None)
                    folders[parent, d] = (hit or S.add(parent, d, "folder", silent=bool(spec.get("silent"))))["file_id"]
                parent = folders[parent, d]
            data = content.encode()
            f = S.add(parent, name, "file", content=data, silent=bool(spec.get("silent")))
            store_object(f["file_id"], data)
            made += 1
        return {"count": made, "cursor": latest_cursor()}
    if op == "rename":
        f = get_file(spec["file_id"])
        f["name"] = spec["name"]
        f["updated_at"] = now_rfc3339()
        S.log("update", f)
    elif op == "move":
        f = get_file(spec["file_id"])
        src = f["parent_file_id"]
        S.refuse_cycle(f["file_id"], spec["parent"])
        S.reparent(f, spec["parent"])
        f["updated_at"] = now_rfc3339()
        S.log("move", f, {"move_type": "move", "src_parent_file_id": src})
    elif op == "trash":
        f = get_file(spec["file_id"])
        f["trashed"] = True
        f["updated_at"] = f["trashed_at"] = now_rfc3339()
        S.log("trash", f)
    elif op == "delete":
        f = get_file(spec["file_id"])
        S.drop(f["file_id"])
        S.log("delete", f)
    elif op == "add_code":
        S.codes[spec["code"]] = spec.get("user_id", "user-1")
    elif op == "token":
        S.next_token = {k: spec.get(k) for k in ("access_token", "refresh_token", "expire_time")}
    elif op == "require_auth":
        S.require_auth = bool(spec.get("on"))
    elif op == "revoke_tokens":
        S.tokens.clear()
    elif op == "logging_info":
        S.logging_info = {k: v for k, v in spec.items() if k != "op"}
    elif op == "add_share":
        S.shares[spec["share_id"]] = spec
    elif op == "storage":
        S.storage = spec["base"].rstrip("/")
    elif op == "vpc":
        S.internal_base = spec.get("internal_base", "").rstrip("/")
    elif op == "edit":
        f = get_file(spec["file_id"])
        data = spec.get("content", "").encode()
        f.update({"size": len(data), "content_hash": sha1_upper(data), "crc64_hash": crc64_xz(data),
                  "revision_id": S.new_id("r"), "updated_at": now_rfc3339()})
        f.setdefault("revisions", []).append({"revision_id": f["revision_id"], "size": f["size"],
                                              "content_hash": f["content_hash"], "created_at": f["updated_at"]})
        store_object(f["file_id"], data)
        S.log("overwrite", f)
    elif op == "keep_uploads":
        S.keep_uploads = bool(spec.get("on"))
    elif op == "stuck_cursor":
        S.stuck_cursor = bool(spec.get("on"))
    else:
        raise ApiError(400, "UnknownOp", op)
    return {"cursor": latest_cursor()}


class Server(ThreadingHTTPServer):
    request_queue_size = 256
    daemon_threads = True


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    listener = "http"
    # Head and body leave in one write: split writes meet the client's
    # delayed acknowledgement and cost 40 ms a request.
    wbufsize = 1 << 16
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        pass

    def _read_body(self):
        n = self.headers.get("Content-Length")
        if n is not None:
            return self.rfile.read(int(n))
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        return None

    def _send(self, status, data, ctype="application/json", headers=None):
        data = data if isinstance(data, bytes) else data.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("x-ca-request-id", "req-%d" % time.monotonic_ns())
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if data:
            self.wfile.write(data)

    def _json(self, status, obj):
        self._send(status, json.dumps(obj))

    def do_GET(self):
        if self.path == "/__requests":
            with lock:
                data = json.dumps(S.requests)
            self._send(200, data)
        elif self.path.startswith("/__tree?"):
            query = urllib.parse.parse_qs(self.path.split("?", 1)[1])
            with lock:
                self._json(200, tree(query.get("root", [""])[0], query.get("complete", ["0"])[0] == "1"))
        elif self.path == "/__trashed":
            with lock:
                self._json(200, trashed())
        elif self.path == "/__info":
            with lock:
                self._json(200, {"tls_port": TLS_PORT[0], "cursor": latest_cursor(), "files": len(S.files)})
        else:
            self._send(404, "")

    def do_POST(self):
        raw = self._read_body()
        path = self.path.split("?", 1)[0]
        if path == "/__reset":
            with lock:
                S.reset()
            return self._json(200, {})
        if path == "/__script":
            spec = json.loads(raw)
            with lock:
                if spec.get("clear"):
                    S.scripts.pop(spec["path"], None)
                else:
                    S.scripts.setdefault(spec["path"], []).append([spec, spec.get("times", 1)])
            return self._json(200, {})
        if path == "/__state":
            with lock:
                try:
                    return self._json(200, op_state(json.loads(raw)))
                except ApiError as e:
                    return self._json(e.status, {"code": e.code, "message": e.message})
        self._api(path, raw)

    def _api(self, path, raw):
        headers = {k.lower(): v for k, v in self.headers.items()}
        with lock:
            S.requests.append({"method": self.command, "path": self.path, "listener": self.listener, "at": time.time(),
                               "headers": [[k, v] for k, v in self.headers.items()],
                               "body": None if raw is None else raw.decode("utf-8", "replace")})
            spec = None
            queue = S.scripts.get(path)
            if queue:
                spec, remaining = queue[0]
                if remaining > 1:
                    queue[0][1] = remaining - 1
                elif remaining == 1:
                    queue.pop(0)
        if spec is not None and self._fault(spec):
            return
        try:
            with lock:
                if path == "/v2/oauth/token":
                    form = dict(urllib.parse.parse_qsl((raw or b"").decode(), keep_blank_values=True))
                    return self._json(200, op_token(form))
                fn = ROUTES.get(path)
                if fn is None:
                    raise ApiError(404, "SpecificAPINotFound", "no such API: " + path)
                if S.require_auth and path not in ANONYMOUS:
                    auth = headers.get("authorization", "")
                    if not auth.startswith("Bearer ") or auth[7:] not in S.tokens:
                        raise ApiError(401, "AccessTokenInvalid", "access token invalid")
                body = json.loads(raw) if raw else {}
                out = fn(body, headers)
            if out is None:
                return self._send(204, b"")
            self._json(200, out)
        except ApiError as e:
            self._json(e.status, {"code": e.code, "message": e.message})

    def _fault(self, spec):
        """Answers a scripted fault; False lets the request go on."""
        if spec.get("stall_ms"):
            time.sleep(spec["stall_ms"] / 1000.0)
        if spec.get("reset"):
            try:
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            except OSError:
                pass
            self.close_connection = True
            self.connection.close()
            return True
        if "status" not in spec and not spec.get("html") and not spec.get("empty") and "body" not in spec:
            return False
        status = spec.get("status", 200)
        if spec.get("empty"):
            self._send(status, b"", spec.get("ctype", "application/json"), spec.get("headers"))
        elif spec.get("html"):
            self._send(status, "<html><body><h1>%d</h1></body></html>" % status, "text/html", spec.get("headers"))
        elif "code" in spec or "message" in spec:
            self._send(status, json.dumps({"code": spec.get("code", ""), "message": spec.get("message", "")}),
                       "application/json", spec.get("headers"))
        else:
            self._send(status, spec.get("body", ""), spec.get("ctype", "application/json"), spec.get("headers"))
        return True


class TlsHandler(Handler):
    listener = "https"


TLS_PORT = [0]
ARGS = None


class Simulator:
    """Runs drive_sim.py as a child process (for Python tests)."""

    def __init__(self, *extra):
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), *extra], stdout=subprocess.PIPE,
                                     text=True)
        line = self.proc.stdout.readline()
        self.port = int(line.split()[1])
        self.base = "http://127.0.0.1:%d" % self.port

    def _call(self, path, obj=None):
        data = None if obj is None else json.dumps(obj).encode()
        with urllib.request.urlopen(urllib.request.Request(self.base + path, data=data)) as r:
            return json.loads(r.read() or b"null")

    def script(self, **spec):
        return self._call("/__script", spec)

    def state(self, **spec):
        return self._call("/__state", spec)

    def requests(self):
        return self._call("/__requests")

    def info(self):
        return self._call("/__info")

    def tree(self, root, complete=False):
        return self._call("/__tree?root=" + urllib.parse.quote(root) + ("&complete=1" if complete else ""))

    def trashed(self):
        return self._call("/__trashed")

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--storage-dir")
    ARGS = parser.parse_args()
    # A runaway test fails on its own rather than starving the machine.
    cap = 4 << 30
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    api = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=api.serve_forever, daemon=True).start()
    if ARGS.tls_cert:
        tls = Server(("127.0.0.1", 0), TlsHandler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(ARGS.tls_cert, ARGS.tls_key)
        tls.socket = ctx.wrap_socket(tls.socket, server_side=True)
        TLS_PORT[0] = tls.server_address[1]
        threading.Thread(target=tls.serve_forever, daemon=True).start()
    if ARGS.storage_dir and _LIBCRYPTO is not None and _LZMA_CRC64 is not None:
        threading.Thread(target=_prehash_loop, name="prehash", daemon=True).start()
    print("PORT %d" % api.server_address[1], flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
