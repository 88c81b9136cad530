#!/usr/bin/env bash
# Signed packages: a throwaway code-signing certificate (its own CA) signs the programs, the
# settings helper and both packages; each signature verifies against that CA, SHA256SUMS covers
# the signed files, and the password is on no command line nor in the output. Without a
# certificate the packages are built unsigned, and the script says so.
# usage: package_sign.sh   (packages the win32 and win64 builds in build/)
set -u  # no pipefail: "| grep -q" ends its pipe early on purpose
here=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
passed=0
ok() { echo "ok: $*"; passed=$((passed + 1)); }

# The CA and the code-signing certificate it issues.
password="pw-$RANDOM$RANDOM-secret"
cd "$dir"
{
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=halden test CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
  openssl req -newkey rsa:2048 -nodes -keyout sign.key -out sign.csr -subj "/CN=halden test signer"
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' > ext.cnf
  openssl x509 -req -in sign.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out sign.pem -days 2 -extfile ext.cnf
  openssl pkcs12 -export -inkey sign.key -in sign.pem -certfile ca.pem -out sign.pfx -passout "pass:$password"
} > openssl.txt 2>&1 || fail "no test certificate: $(cat openssl.txt)"
cd - > /dev/null

# Every command line osslsigncode is started with, as ps would show it.
mkdir -p "$dir/shim"
cat > "$dir/shim/osslsigncode" <<SHIM
#!/bin/sh
printf '%s\n' "\$*" >> "$dir/argv.txt"
exec $(command -v osslsigncode) "\$@"
SHIM
chmod +x "$dir/shim/osslsigncode"

PATH="$dir/shim:$PATH" SIGN_PFX="$dir/sign.pfx" SIGN_PASSWORD="$password" \
  bash "$here/scripts/package.sh" dist "$dir/signed" > "$dir/signed.txt" 2>&1 || fail "package: $(cat "$dir/signed.txt")"
grep -q 'package: signing the programs and packages' "$dir/signed.txt" || fail "no word of signing: $(cat "$dir/signed.txt")"
grep -qF -- "$password" "$dir/argv.txt" "$dir/signed.txt" && fail "the password was on a command line or in the output"
[ "$(grep -c '^sign ' "$dir/argv.txt")" -ge 6 ] || fail "too few signings: $(cat "$dir/argv.txt")"
grep -v '^sign ' "$dir/argv.txt" | grep -q . && fail "osslsigncode used for more than signing: $(cat "$dir/argv.txt")"
grep -q -- '-h sha256' "$dir/argv.txt" && ! grep -q -- ' -ts \| -t ' "$dir/argv.txt" \
  || fail "not SHA-256, or a timestamp without SIGN_TIMESTAMP_URL: $(cat "$dir/argv.txt")"
ok "make package with SIGN_PFX signs with SHA-256, the password on no command line and in no output"

verify() {  # verify FILE
  osslsigncode verify -CAfile "$dir/ca.pem" -in "$1" > "$dir/verify.txt" 2>&1 \
    || fail "$(basename "$1") does not verify: $(cat "$dir/verify.txt")"
  grep -q 'Signature verification: ok' "$dir/verify.txt" || fail "$(basename "$1"): $(cat "$dir/verify.txt")"
  grep -q 'CN=halden test signer' "$dir/verify.txt" || fail "$(basename "$1") signed by another: $(cat "$dir/verify.txt")"
}
msis=("$dir"/signed/*.msi)
[ ${#msis[@]} -eq 2 ] || fail "packages: ${msis[*]}"
for m in "${msis[@]}"; do verify "$m"; done
# The chain counts: the system's CAs do not vouch for the throwaway signer.
osslsigncode verify -CAfile /etc/ssl/certs/ca-certificates.crt -in "${msis[0]}" > "$dir/verify.txt" 2>&1 \
  && fail "$(basename "${msis[0]}") verifies against the system's CAs"
x86=$(ls "$dir"/signed/*-x86.msi)
msiextract -C "$dir/x86" "$x86" > "$dir/extract.txt" 2>&1 || fail "msiextract: $(cat "$dir/extract.txt")"
verify "$(find "$dir/x86" -name halden-client-service.exe)"
msiinfo extract "$x86" Binary.setupDll > "$dir/setup-ca.dll" || fail "no settings helper in the x86 package"
verify "$dir/setup-ca.dll"
mkdir -p "$dir/zip" && (cd "$dir/zip" && cmake -E tar xf "$(ls "$dir"/signed/*-x64.zip)") || fail "x64 zip"
while read -r f; do verify "$f"; done < <(find "$dir/zip" -name '*.exe' -o -name '*.dll')
(cd "$dir/signed" && sha256sum -c --quiet SHA256SUMS) || fail "SHA256SUMS does not match the signed files"
[ "$(wc -l < "$dir/signed/SHA256SUMS")" -eq 4 ] || fail "SHA256SUMS: $(cat "$dir/signed/SHA256SUMS")"
ok "both packages, the service program and the settings helper from the x86 package, and the zip's programs verify; SHA256SUMS covers them"

# Without a certificate: as before, unsigned, and said so.
bash "$here/scripts/package.sh" dist "$dir/plain" > "$dir/plain.txt" 2>&1 || fail "package: $(cat "$dir/plain.txt")"
grep -q 'package: no SIGN_PFX given: the programs and packages are not signed' "$dir/plain.txt" \
  || fail "no word that nothing is signed: $(cat "$dir/plain.txt")"
for m in "$dir"/plain/*.msi; do
  osslsigncode verify -CAfile "$dir/ca.pem" -in "$m" > "$dir/verify.txt" 2>&1 && fail "$(basename "$m") is signed"
done
(cd "$dir/plain" && sha256sum -c --quiet SHA256SUMS) || fail "SHA256SUMS of the unsigned packages"
ok "without SIGN_PFX the packages are built unsigned and the script says so"

echo "$passed passed, 0 failed"
