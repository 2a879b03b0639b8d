#!/usr/bin/env bash
# A throw-away code-signing key for the signing tests, made in DIR: root.pem (the root to trust),
# other-root.pem (a root that signed nothing here), key.p12 (leaf key and chain, leaf → CA → root,
# encrypted) and password (its password, random). No other key survives.
#   tests/supply/make_signing_key.sh DIR
set -euo pipefail
d=${1:?usage: make_signing_key.sh DIR}
mkdir -p "$d"
cd "$d"
ca_ext=$(mktemp -p . ext.XXXXXX)
leaf_ext=$(mktemp -p . ext.XXXXXX)
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' >"$ca_ext"
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >"$leaf_ext"
root() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 3 -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign -keyout "$1.key" -out "$1.pem" -subj "/CN=$2"
}
{
  root root "Halvorn Signing Test Root"
  root other-root "Halvorn Other Test Root"
  openssl req -newkey rsa:2048 -nodes -keyout ca.key -out ca.csr -subj "/CN=Halvorn Signing Test CA"
  openssl x509 -req -in ca.csr -CA root.pem -CAkey root.key -set_serial 31 -days 2 \
    -extfile "$ca_ext" -out ca.pem
  openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr \
    -subj "/O=Halvorn Test/CN=Halvorn Test Publisher"
  openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 32 -days 2 \
    -extfile "$leaf_ext" -out leaf.pem
  openssl rand -hex 16 >password
  openssl pkcs12 -export -inkey leaf.key -in leaf.pem -certfile ca.pem -passout file:password \
    -out key.p12
} >make_signing_key.log 2>&1 || { cat make_signing_key.log >&2; exit 1; }
rm -f root.key other-root.key ca.key leaf.key ./*.csr "$ca_ext" "$leaf_ext" make_signing_key.log
