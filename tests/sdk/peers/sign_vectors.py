#!/usr/bin/env python3
"""Reference signatures for the drive API client's signing tests, written
from the request rules with Python's hmac/hashlib/base64/urllib.parse and the
openssl command (SM3, RSA). Reads a JSON list of cases, writes a JSON list of
expected values in the same order.

Usage: sign_vectors.py IN.json OUT.json
"""
import base64
import hashlib
import hmac
import json
import subprocess
import sys
import tempfile
import urllib.parse

WS = " \t\n\r\v\f"


def esc(s):
    return urllib.parse.quote_plus(s, safe="")


def fix(s):
    return s.replace("+", "%20").replace("*", "%2A").replace("%7E", "~")


def bsort(keys):
    return sorted(keys, key=lambda k: k.encode())


def b64(b):
    return base64.b64encode(b).decode()


def openssl(args, data):
    return subprocess.run(["openssl"] + args, input=data, capture_output=True, check=True).stdout


def gateway(c):
    h = c["headers"]
    fixed = [h.get(k) or "" for k in ("accept", "content-md5", "content-type", "date")]
    names = bsort({k.lower() for k in h if k.lower().startswith("x-vorn-")})
    block = "".join(n + ":" + (h.get(n) or "").strip(WS) + "\n" for n in names)
    res = c["path"]
    q = c["query"]
    if q:
        res += "?" + "&".join(k + ("=" + q[k] if q[k] else "") for k in bsort(q))
    s = c["method"] + "\n" + "\n".join(fixed) + "\n" + block + res
    sig = b64(hmac.new(c["secret"].encode(), s.encode(), hashlib.sha1).digest())
    return "vorn " + c["id"] + ":" + sig


def roa(c):
    h = c["headers"]
    q = c["query"]
    text = "".join("&" + k + ("=" + q[k] if q[k] else "") for k in bsort(q)).lstrip("&")
    res = c["path"] + ("?" + text if text else "")
    vorn = {k.lower(): (v or "") for k, v in h.items() if k.lower().startswith("x-vorn-")}
    s = c["method"] + "\n" + "\n".join(h.get(k) or "" for k in ("accept", "content-md5", "content-type", "date"))
    s += "\n" + "".join(k + ":" + vorn[k] + "\n" for k in bsort(vorn)) + res
    return b64(hmac.new(c["secret"].encode(), s.encode(), hashlib.sha1).digest())


def rpc(c):
    p = c["params"]
    canon = fix("&".join(esc(k) + "=" + esc(p[k] or "") for k in bsort(p)))
    s = c["method"] + "&%2F&" + esc(canon)
    return b64(hmac.new((c["secret"] + "&").encode(), s.encode(), hashlib.sha1).digest())


def vorn3(c):
    alg = c["alg"]
    uri = fix(c["path"] or "/")
    q = c["query"]
    qs = fix("".join("&" + k + "=" + esc(q[k] or "") for k in bsort(q))).lstrip("&")
    hdrs = {}
    for k, v in c["headers"].items():
        lk = k.lower()
        if lk.startswith("x-vorn-") or lk in ("host", "content-type"):
            hdrs.setdefault(lk, []).append((v or "").strip(WS))
    block = "".join(n + ":" + ",".join(sorted(hdrs[n])) + "\n" for n in bsort(hdrs))
    signed = ";".join(bsort(hdrs))
    canon = (c["method"] + "\n" + uri + "\n" + qs + "\n" + block + "\n" + signed + "\n" + c["payload"]).encode()
    if alg == "VORN3-HMAC-SM3":
        digest = openssl(["dgst", "-sm3", "-r"], canon).split()[0].decode()
        sts = (alg + "\n" + digest).encode()
        sig = openssl(["dgst", "-sm3", "-hmac", c["secret"], "-r"], sts).split()[0].decode()
    else:
        sts = (alg + "\n" + hashlib.sha256(canon).hexdigest()).encode()
        if alg == "VORN3-HMAC-SHA256":
            sig = hmac.new(c["secret"].encode(), sts, hashlib.sha256).hexdigest()
        else:
            sig = openssl(["dgst", "-sha256", "-sign", c["key_file"], "-binary"], sts).hex()
    return alg + " Credential=" + c["id"] + ",SignedHeaders=" + signed + ",Signature=" + sig


def rsa_b64(c):
    return b64(openssl(["dgst", "-sha256", "-sign", c["key_file"], "-binary"], c["text"].encode()))


KINDS = {"gateway": gateway, "roa": roa, "rpc": rpc, "vorn3": vorn3, "rsa_b64": rsa_b64}


def main():
    cases = json.load(open(sys.argv[1]))
    out = [KINDS[c["kind"]](c) for c in cases]
    json.dump(out, open(sys.argv[2], "w"))


if __name__ == "__main__":
    main()
