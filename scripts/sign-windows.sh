#!/usr/bin/env bash
# Signs a Windows program or installer in place (Authenticode, SHA-256) when a code-signing
# certificate is given; without one it does nothing: unsigned builds are the default. The build
# runs it on quillport.exe, the installer and the installer's uninstaller.
#   QUILLPORT_SIGN_CERT            the certificate, with its chain (PEM)
#   QUILLPORT_SIGN_KEY             its private key (PEM)
#   QUILLPORT_SIGN_KEY_PASS_FILE   a file holding the key's passphrase, when it has one
#   QUILLPORT_SIGN_TIMESTAMP_URL   a time-stamping service, so that signatures outlive the
#                                  certificate
#   scripts/sign-windows.sh FILE
set -euo pipefail
file="$1"
cert="${QUILLPORT_SIGN_CERT:-}"
key="${QUILLPORT_SIGN_KEY:-}"
[ -z "$cert" ] && [ -z "$key" ] && exit 0
if [ -z "$cert" ] || [ -z "$key" ]; then
  echo "sign-windows.sh: QUILLPORT_SIGN_CERT and QUILLPORT_SIGN_KEY go together" >&2
  exit 1
fi
args=(sign -certs "$cert" -key "$key" -h sha256 -n Quillport -i https://qzx.radio)
# The passphrase is read from its file, never put on a command line.
[ -n "${QUILLPORT_SIGN_KEY_PASS_FILE:-}" ] && args+=(-readpass "$QUILLPORT_SIGN_KEY_PASS_FILE")
[ -n "${QUILLPORT_SIGN_TIMESTAMP_URL:-}" ] && args+=(-ts "$QUILLPORT_SIGN_TIMESTAMP_URL")
rm -f "$file.signed"
osslsigncode "${args[@]}" -in "$file" -out "$file.signed" >/dev/null
mv "$file.signed" "$file"
echo "Signed $file"
