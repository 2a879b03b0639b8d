#!/bin/sh
# Reads the message table of $HALVORN_WIN_BUILD/halvorn-pm.exe back with llvm-readobj: one table
# in US English whose blocks hold exactly the program's message identifiers, each with its
# severity in the top two bits (information 0x4…, warning 0x8…, error 0xC…), as the event log
# looks them up.
#   check_message_table.sh LLVM_READOBJ
set -eu
readobj=$1
exe=${HALVORN_WIN_BUILD:?}/halvorn-pm.exe
dump=$("$readobj" --coff-resources "$exe")
status=0
for want in 'Type: MESSAGETABLE (ID 11)' 'Language: (ID 1033)'; do
  if ! printf '%s\n' "$dump" | grep -qF -- "$want"; then
    echo "halvorn-pm.exe resources lack: $want" >&2
    status=1
  fi
done
# The table's bytes as little-endian 32-bit words: the number of blocks, then per block its
# lowest id, highest id and offset.
blocks=$(printf '%s\n' "$dump" | awk '
  function hex(s,   i, r) {
    r = 0
    for (i = 1; i <= length(s); i++) r = r * 16 + index("0123456789ABCDEF", substr(s, i, 1)) - 1
    return r
  }
  /Type: MESSAGETABLE/ { table = 1 }
  table && /Data \(/ { data = 1; next }
  data && /^ *\)/ { exit }
  data { for (i = 2; i <= 5 && i <= NF; i++) if (length($i) == 8 && $i !~ /[^0-9A-F]/) words[n++] = $i }
  END {
    for (i = 0; i < n; i++) {
      w = words[i]
      v[i] = substr(w, 7, 2) substr(w, 5, 2) substr(w, 3, 2) substr(w, 1, 2)
    }
    count = hex(v[0])
    for (b = 0; b < count; b++) printf "%s-%s ", v[1 + 3 * b], v[2 + 3 * b]
  }')
want='40000001-40000003 40000064-40000064 40000066-40000066 80000005-80000006 80000065-80000065 C0000004-C0000004 '
if [ "$blocks" != "$want" ]; then
  echo "message table blocks: '$blocks', want '$want'" >&2
  status=1
fi
[ $status -eq 0 ] || printf '%s\n' "$dump" >&2
exit $status
