#!/usr/bin/env bash
# Signs a Windows program with Authenticode (osslsigncode): sign-exe.sh IN OUT.
# The certificate and its key come in one PKCS#12 file named by HOISTR_SIGNING_PKCS12;
# its password, if it has one, in the file named by HOISTR_SIGNING_PASSWORD_FILE
# (never on a command line, where other users' ps would show it). With
# HOISTR_SIGNING_TIMESTAMP_URL (an RFC 3161 time-stamping service) the signature is
# time-stamped, so that it stays valid after the certificate expires. The signature
# is checked against the certificate's own chain before OUT is written; IN is kept.
set -euo pipefail

[[ $# == 2 ]] || { echo "usage: sign-exe.sh IN OUT" >&2; exit 2; }
in=$1
out=$2
: "${HOISTR_SIGNING_PKCS12:?names the PKCS#12 file with the signing certificate and key}"
[[ -f $HOISTR_SIGNING_PKCS12 ]] || { echo "sign-exe.sh: no file $HOISTR_SIGNING_PKCS12" >&2; exit 1; }

args=(-pkcs12 "$HOISTR_SIGNING_PKCS12" -h sha256 -n hoistr -i https://github.com/norvane/hoistr)
if [[ -n ${HOISTR_SIGNING_PASSWORD_FILE:-} ]]; then
  args+=(-readpass "$HOISTR_SIGNING_PASSWORD_FILE")
fi
if [[ -n ${HOISTR_SIGNING_TIMESTAMP_URL:-} ]]; then
  args+=(-ts "$HOISTR_SIGNING_TIMESTAMP_URL")
fi

tmp=$(mktemp "$(dirname "$out")/.sign.XXXXXX")
trap 'rm -f "$tmp"' EXIT
rm -f "$tmp"
osslsigncode sign "${args[@]}" -in "$in" -out "$tmp" >/dev/null
# The signature over the file as written must hold: the digest, and the signer's
# certificate as the PKCS#12 file gives it.
chain=$(mktemp)
trap 'rm -f "$tmp" "$chain"' EXIT
if [[ -n ${HOISTR_SIGNING_PASSWORD_FILE:-} ]]; then
  openssl pkcs12 -in "$HOISTR_SIGNING_PKCS12" -nokeys -passin "file:$HOISTR_SIGNING_PASSWORD_FILE" -out "$chain" 2>/dev/null
else
  openssl pkcs12 -in "$HOISTR_SIGNING_PKCS12" -nokeys -passin pass: -out "$chain" 2>/dev/null
fi
osslsigncode verify -in "$tmp" -CAfile "$chain" >/dev/null
mv "$tmp" "$out"
