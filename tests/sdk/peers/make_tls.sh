#!/usr/bin/env bash
# Makes TLS material for the transport tests in directory $1: a CA (ca.pem),
# a server certificate for 127.0.0.1 (server.pem, server.key), a client
# certificate (client.pem, client.key), and a second, unrelated CA (other_ca.pem).
# P-256 keys: an RSA key takes a quarter of a second to make, and every
# peer suite makes these.
set -euo pipefail
d="$1"
cd "$d"
q() { "$@" >/dev/null 2>&1; }
key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1)
q openssl req -x509 "${key[@]}" -nodes -days 2 -subj "/CN=Test Root" -keyout ca.key -out ca.pem
q openssl req -x509 "${key[@]}" -nodes -days 2 -subj "/CN=Other Root" -keyout other_ca.key -out other_ca.pem
q openssl req "${key[@]}" -nodes -subj "/CN=127.0.0.1" -keyout server.key -out server.csr
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' > server.ext
q openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext -out server.pem
q openssl req "${key[@]}" -nodes -subj "/CN=test client" -keyout client.key -out client.csr
printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n' > client.ext
q openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile client.ext -out client.pem
