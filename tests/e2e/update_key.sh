#!/bin/sh
# Makes the self-update test's key pair in the build folder: the private key (PEM) that the
# test signs its manifest with, and a header defining the matching public key that the test's
# two builds of the program carry. Made fresh by the build; never kept in the tree.
set -eu
out=$1
mkdir -p "$out"
umask 077
openssl genpkey -algorithm ed25519 -out "$out/private.pem.tmp"
# The last 32 bytes of the public key's DER form are the raw Ed25519 key.
pub=$(openssl pkey -in "$out/private.pem.tmp" -pubout -outform DER | tail -c 32 | base64 -w0)
printf '#define MIREFOLD_UPDATE_KEY "%s"\n' "$pub" >"$out/public_key.h.tmp"
mv "$out/private.pem.tmp" "$out/private.pem"
mv "$out/public_key.h.tmp" "$out/public_key.h"
