#!/usr/bin/env python3
"""Drive-service stand-in for the drive API client's tests and benchmark.

Listens on 127.0.0.1 (free port), prints "PORT <n>", and records every
request to the API paths. Control paths (not recorded):
  POST /__script   {"path": P, "status": S, "body": text, "ctype": C,
                    "headers": {..}, "times": N}: the next N answers on P
                    (N = 0: every answer from now on)
  GET  /__requests the recorded requests, oldest first: method, path,
                    headers (list of [name, value] as received), body
                    (text, or null when the request had none), raw (the
                    body's exact bytes in Base64, or null)
  POST /__reset    forgets requests, scripts and transfers
  POST /__fill     {"path": P, "schema": S, "array": bool, "status": N}:
                   every answer on P from now on is a value of schema S with
                   every key filled by a value of its kind (a list of one
                   such value when "array"); answers that value
  POST /__check    {"path": P, "text": T}: parses T, the text form the client
                   made of the answer on P, and compares it with that answer
                   less secret keys and empty lists and maps: {"equal": bool,
                   "expected": .., "got": ..}
  POST /__parse    {"text": T, "expected": E}: reads T and E with json.loads
                   and compares them (Python's integers are exact, so a
                   64-bit value that lost digits differs): {"equal": bool,
                   "got": .., "error": message when T does not parse}
  GET  /__transfers bodies written for scripts with "bytes": N (N bytes of
                   "x" as the answer): path and bytes sent before the client
                   stopped reading or the end
Schemas: {"name": record, "fields": [{"key": K, "kind": kind, "secret": bool, "record": S}]},
kinds as the client names them (text, bool, int32, int64, float, list,
int64list, records, map, recordmap, anymap, any, record, bytes,
anymaplist).
Recorded requests also carry "peer", the client's port (one connection per
port). Unscripted API answers: 200 with {} as application/json.
--list-page N: /v2/file/list answers a fixed page of N file items (and
--walk-page N /v2/file/walk); --user-page N: /v2/user/general_search a
page of N users with their drives and permission maps.
--walk-page N: /v2/file/walk answers the same kind of page of N items.
--view-page N: /v2/view/list_file answers a page of N view files, each with
every one of its 39 keys and its image metadata nested.
"""
import argparse
import base64
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class StubServer(ThreadingHTTPServer):
    # Many clients connect at once in the concurrency tests; the default
    # backlog of 5 drops their handshakes under load.
    request_queue_size = 128
    daemon_threads = True

lock = threading.Lock()
requests = []
scripts = {}  # path -> list of [answer, remaining] (remaining 0: forever)
fixed = {}    # path -> answer bytes for the benchmark page
filled = {}   # path -> (schema, value, status) of /__fill
transfers = []

BIG = 9007199254740993  # above 2^53: exact digits or nothing

# Keys of answers that hold credentials, by record: never in the text form,
# whatever the schema says.
SECRET_KEYS = {
    "Token": {"access_token", "refresh_token"},
    "GetTokenByWystraResponseBody": {"access_token"},
    "GetOfficePreviewUrlResponseBody": {"access_token"},
    "GetOfficeEditUrlResponseBody": {"office_access_token", "office_refresh_token"},
    "RefreshOfficeEditTokenResponseBody": {"office_access_token", "office_refresh_token"},
    "ShareLink": {"share_pwd"},
    "GetShareLinkIdResponseBody": {"share_pwd"},
}


def fill(schema, depth=0):
    out = {}
    for f in schema["fields"]:
        key, kind = f["key"], f["kind"]
        rec = f.get("record")
        if kind in ("record", "records", "recordmap") and (rec is None or depth >= 2):
            continue
        out[key] = {
            "text": lambda: "s<%s>&" % key, "bool": lambda: True, "int32": lambda: -7, "int64": lambda: BIG,
            "float": lambda: 0.5, "list": lambda: ["a", "b"], "int64list": lambda: [BIG, -1],
            "map": lambda: {"k": "v"}, "anymap": lambda: {"n": 1.5, "l": [1, "x"]},
            "any": lambda: {"deep": [True, None, 12]}, "bytes": lambda: "AAEC/w==",
            "anymaplist": lambda: [{"n": 1}, None],
            "record": lambda: fill(rec, depth + 1), "records": lambda: [fill(rec, depth + 1)],
            "recordmap": lambda: {"k": fill(rec, depth + 1)},
        }[kind]()
    return out


def shown(schema, value):
    """What the text form of a record holding `value` shows."""
    out = {}
    hidden = SECRET_KEYS.get(schema.get("name"), set())
    for f in schema["fields"]:
        key = f["key"]
        if key not in value or f.get("secret") or key in hidden:
            continue
        v = value[key]
        kind = f["kind"]
        if kind == "record":
            v = shown(f["record"], v)
        elif kind == "records":
            v = [shown(f["record"], e) for e in v]
        elif kind == "recordmap":
            v = {k: shown(f["record"], e) for k, e in v.items()}
        if isinstance(v, (list, dict)) and not v and kind != "record":
            continue
        out[key] = v
    return out


def list_page(n):
    items = []
    for i in range(n):
        items.append({
            "drive_id": "1", "domain_id": "dom", "file_id": "6512f0c6a8b%08d" % i,
            "name": "photo-%05d.jpg" % i, "type": "file", "parent_file_id": "root",
            "size": 1048576 + i, "content_hash": "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709",
            "content_hash_name": "sha1", "crc64_hash": "11925665548306386346",
            "created_at": "2026-12-01T08:00:00.000Z", "updated_at": "2026-12-02T09:30:15.123Z",
            "revision_id": "rev-%d" % i, "status": "available", "trashed": False,
            "category": "image", "mime_type": "image/jpeg", "file_extension": "jpg",
            "local_modified_at": "2026-11-30T10:00:00.000+08:00",
            "user_meta": "{\"app\":\"sync\"}", "labels": ["a", "b"],
            "user_tags": {"color": "red"}, "action_list": ["FILE.LIST", "FILE.DOWNLOAD"],
            "image_media_metadata": {"width": 4032, "height": 3024, "time": "2026:11:30 10:00:00"},
            "thumbnail": "https://thumb.test/t/%d?x-signature=abc" % i,
        })
    return json.dumps({"items": items, "next_marker": "marker-200"}).encode()


def view_page(n):
    items = []
    for i in range(n):
        items.append({
            "category": "image", "content_hash": "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709",
            "content_hash_name": "sha1", "content_type": "image/jpeg", "crc64_hash": "11925665548306386346",
            "created_at": "2026-12-01T08:00:00.000Z", "description": "view file %d" % i, "domain_id": "dom",
            "download_url": "https://dl.test/f/%d?x-signature=abc" % i, "drive_id": "1",
            "ex_fields_info": {"image_count": i, "tags": ["x", "y"]},
            "fields": {"score": 0.5, "album": "a%d" % (i % 7)},
            "file_extension": "jpg", "file_id": "6512f0c6a8b%08d" % i, "file_revision_id": "frev-%d" % i,
            "hidden": False,
            "image_media_metadata": {
                "address_line": "1 Main St", "city": "Town", "country": "Land", "district": "North",
                "exif": "{\"Model\":\"X\"}", "faces": "[]", "height": 3024, "width": 4032,
                "faces_thumbnail": [{"face_group_id": "g%d" % (i % 13), "face_id": "f%d" % i,
                                     "face_thumbnail": "https://t.test/%d" % i}],
                "image_quality": {"overall_score": 0.75},
                "image_tags": [{"centric_score": 0.25, "confidence": 0.875, "name": "cat", "parent_name": "animal",
                                "source": "system", "tag_level": 1}],
                "location": "30.1,120.2", "province": "East", "time": "2026:11:30 10:00:00", "township": "Mid"},
            "investigation_info": {"status": 1, "suggestion": "pass"},
            "joined_at": 1764576000000 + i, "labels": ["a", "b"],
            "local_created_at": "2026-11-30T10:00:00.000+08:00",
            "local_modified_at": "2026-11-30T10:00:00.000+08:00", "mime_extension": "jpg",
            "mime_type": "image/jpeg", "name": "photo-%05d.jpg" % i, "object_uri": "oss://b/o/%d" % i,
            "parent_file_id": "root", "revision_id": "rev-%d" % i, "size": 1048576 + i, "starred": i % 2 == 0,
            "status": "available", "thumbnail": "https://thumb.test/t/%d?x-signature=abc" % i,
            "thumbnail_urls": {"small": "https://thumb.test/s/%d" % i, "large": "https://thumb.test/l/%d" % i},
            "trashed_at": "", "type": "file", "updated_at": "2026-12-02T09:30:15.123Z",
            "upload_id": "up-%d" % i, "user_meta": "{\"app\":\"sync\"}", "view_id": "v1",
        })
    return json.dumps({"items": items, "next_marker": "marker-%d" % n}).encode()


def user_page(n):
    def permission(i):
        return {"u%d" % i: {"disinherit_sub_group": False, "expire_time": 1767225600000 + i, "roles": ["viewer"],
                            "permission": {"action_list": [{"action": "FILE.LIST"}, {"action": "FILE.DOWNLOAD"}],
                                           "effect": "allow", "identity_id": "u%d" % i, "identity_type": "IT_User",
                                           "resource": "drive/1", "resource_type": "RT_Drive",
                                           "created_at": 1764576000000, "user_tags": ["t"]}}}

    def drive(i):
        return {"drive_id": str(1000 + i), "drive_name": "drive-%d" % i, "drive_type": "normal", "owner": "u%d" % i,
                "owner_type": "user", "status": "enabled", "total_size": 10995116277760, "used_size": 1048576 * i,
                "created_at": "2026-12-01T08:00:00.000Z", "updated_at": "2026-12-02T09:30:15.123Z",
                "action_list": ["FILE.LIST"], "delta_enabled": True, "permission": permission(i)}

    items = []
    for i in range(n):
        items.append({
            "user_id": "u%08d" % i, "user_name": "user-%05d" % i, "nick_name": "User %d" % i,
            "domain_id": "dom", "email": "user%d@example.test" % i, "phone": "+10000%06d" % i,
            "role": "user", "status": "enabled", "created_at": "2026-12-01T08:00:00.000Z",
            "updated_at": "2026-12-02T09:30:15.123Z", "expired_at": 1798761600000, "is_sync": False,
            "last_login_time": 1766000000000 + i, "default_drive_id": str(1000 + i),
            "default_drive": drive(i), "parent_group": [drive(i + 1)], "permission": permission(i),
            "user_data": {"team": "sync", "level": 3, "tags": ["a", "b"]},
            "account": [{"authentication_type": "mobile", "identity": "+10000%06d" % i, "user_id": "u%08d" % i,
                         "created_at": 1764576000000}],
        })
    return json.dumps({"items": items, "next_marker": "marker-%d" % n}).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _read_body(self):
        if "Content-Length" in self.headers:
            return self.rfile.read(int(self.headers["Content-Length"]))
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

    def _answer(self, status, body, ctype="application/json", headers=None):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def _stream(self, path, spec):
        total = spec["bytes"]
        entry = {"path": path, "sent": 0, "done": False}
        with lock:
            transfers.append(entry)
        self.send_response(spec.get("status", 200))
        self.send_header("Content-Type", spec.get("ctype", "application/octet-stream"))
        self.send_header("Content-Length", str(total))
        self.end_headers()
        chunk = b"x" * 65536
        try:
            while entry["sent"] < total:
                n = min(len(chunk), total - entry["sent"])
                self.wfile.write(chunk[:n])
                self.wfile.flush()
                with lock:
                    entry["sent"] += n
        except OSError:
            self.close_connection = True
        with lock:
            entry["done"] = True

    def do_GET(self):
        if self.path == "/__requests":
            with lock:
                data = json.dumps(requests)
            self._answer(200, data)
        elif self.path == "/__transfers":
            with lock:
                data = json.dumps(transfers)
            self._answer(200, data)
        else:
            self._api(None)

    def do_POST(self):
        body = self._read_body()
        if self.path == "/__script":
            spec = json.loads(body)
            with lock:
                scripts.setdefault(spec["path"], []).append([spec, spec.get("times", 1)])
            self._answer(200, "{}")
        elif self.path == "/__reset":
            with lock:
                requests.clear()
                scripts.clear()
                filled.clear()
                transfers.clear()
            self._answer(200, "{}")
        elif self.path == "/__fill":
            spec = json.loads(body)
            value = fill(spec["schema"])
            if spec.get("array"):
                value = [value]
            with lock:
                filled[spec["path"]] = (spec["schema"], value, spec.get("status", 200))
            self._answer(200, json.dumps(value))
        elif self.path == "/__parse":
            spec = json.loads(body)
            try:
                got = json.loads(spec["text"])
            except ValueError as e:
                self._answer(200, json.dumps({"equal": False, "got": None, "error": str(e)}))
                return
            self._answer(200, json.dumps({"equal": got == json.loads(spec["expected"]), "got": got}))
        elif self.path == "/__check":
            spec = json.loads(body)
            with lock:
                schema, value, _ = filled[spec["path"]]
            expected = [shown(schema, v) for v in value] if isinstance(value, list) else shown(schema, value)
            got = json.loads(spec["text"]) if spec["text"] else None
            self._answer(200, json.dumps({"equal": got == expected, "expected": expected, "got": got}))
        else:
            self._api(body)

    def _api(self, body):
        path = self.path.split("?", 1)[0]
        page = fixed.get(path)
        if page is not None:
            # The benchmark page: answered without recording, as fast as we can.
            self._answer(200, page)
            return
        with lock:
            requests.append({
                "method": self.command, "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": None if body is None else body.decode("utf-8", "replace"),
                "raw": None if body is None else base64.b64encode(body).decode("ascii"),
                "peer": self.client_address[1],
            })
            spec = None
            queue = scripts.get(path)
            if queue:
                spec, remaining = queue[0]
                if remaining > 1:
                    queue[0][1] = remaining - 1
                elif remaining == 1:
                    queue.pop(0)
            fill_spec = filled.get(path) if spec is None else None
        if fill_spec is not None:
            self._answer(fill_spec[2], json.dumps(fill_spec[1]))
        elif spec is not None and "bytes" in spec:
            self._stream(path, spec)
        elif spec is None:
            self._answer(200, "{}")
        else:
            self._answer(spec.get("status", 200), spec.get("body", ""), spec.get("ctype", "application/json"),
                         spec.get("headers"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list-page", type=int, default=0)
    parser.add_argument("--walk-page", type=int, default=0)
    parser.add_argument("--user-page", type=int, default=0)
    parser.add_argument("--view-page", type=int, default=0)
    args = parser.parse_args()
    if args.list_page:
        fixed["/v2/file/list"] = list_page(args.list_page)
    if args.walk_page:
        fixed["/v2/file/walk"] = list_page(args.walk_page)
    if args.user_page:
        fixed["/v2/user/general_search"] = user_page(args.user_page)
    if args.view_page:
        fixed["/v2/view/list_file"] = view_page(args.view_page)
    server = StubServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
