#!/usr/bin/env bash
# Signs the Windows build's program and an installer made from it (its uninstaller included)
# with scripts/sign-windows.sh and a certificate made for this test, and verifies each
# signature; shows too that without a certificate nothing changes, and that an unsigned file
# fails the same check.
#
#   installer/test-signing.sh build/windows
#
# Needs osslsigncode, makensis and openssl. Everything it makes lives in one temporary folder.
set -euo pipefail

build=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
sign=$(realpath "$here/../scripts/sign-windows.sh")
program="$build/cmd/quillport/quillport.exe"
setup_name=$(basename "$build"/quillport-setup-*.exe)
version=${setup_name#quillport-setup-}
version=${version%.exe}

work=$(mktemp -d /tmp/quillport-signing-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

source "$here/check.sh"
verified() { osslsigncode verify -CAfile "$work/cert.pem" -in "$1" >/dev/null 2>&1; }
unverified() { ! verified "$1"; }

# A code-signing certificate of this test's own, its key under a passphrase.
printf 'a passphrase made for this test' >pass
openssl req -x509 -newkey rsa:3072 -sha256 -days 2 -subj "/CN=Quillport test signer" \
  -addext extendedKeyUsage=codeSigning -addext keyUsage=digitalSignature \
  -keyout key.pem -passout file:pass -out cert.pem 2>/dev/null

cp "$program" program.exe
"$sign" program.exe
check "without a certificate the program is left as built" cmp -s program.exe "$program"
check "an unsigned program fails verification" unverified program.exe

export QUILLPORT_SIGN_CERT=$work/cert.pem QUILLPORT_SIGN_KEY=$work/key.pem
export QUILLPORT_SIGN_KEY_PASS_FILE=$work/pass
"$sign" program.exe >/dev/null
check "the signed program verifies" verified program.exe

# The installer as the build makes it from the signed program; the hook that signs the
# uninstaller also checks what it signed.
cat >sign-uninstaller.sh <<HOOK
#!/usr/bin/env bash
set -e
"$sign" "\$1" >/dev/null
osslsigncode verify -CAfile "$work/cert.pem" -in "\$1" >/dev/null 2>&1 && touch "$work/uninstaller-verified"
HOOK
chmod +x sign-uninstaller.sh
makensis -V1 -DVERSION="$version" -DPROGRAM_EXE="$work/program.exe" -DOUTFILE="$work/setup.exe" \
  -DSIGN_SCRIPT="$work/sign-uninstaller.sh" "$here/quillport.nsi"
check "an installer fresh from makensis is unsigned" unverified setup.exe
"$sign" setup.exe >/dev/null
check "the signed installer verifies" verified setup.exe
check "the uninstaller inside it was signed and verified" test -f uninstaller-verified

echo "$checks checks, $failures failed"
[ "$failures" -eq 0 ]
