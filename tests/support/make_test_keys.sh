#!/bin/sh
# make_test_keys.sh OPENSSL OUT N: N new 2048-bit RSA keys in OUT (PEM, one
# after another), four made at a time, written whole or not at all.
set -eu
openssl=$1 out=$2 n=$3
tmp=$(mktemp -d "${out}.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
seq "$n" | xargs -P 4 -I{} "$openssl" genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$tmp/{}.pem" 2>/dev/null
cat "$tmp"/*.pem > "$tmp/all"
[ "$(grep -c 'BEGIN PRIVATE KEY' "$tmp/all")" -eq "$n" ]
chmod 600 "$tmp/all"
mv "$tmp/all" "$out"
