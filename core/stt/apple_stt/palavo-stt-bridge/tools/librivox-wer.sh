#!/bin/sh
# Word error rate of the speech bridge over the five read-speech recordings of
# pocketsphinx-testdata, against their reference transcription, next to the
# same figure for PocketSphinx's own pocketsphinx_continuous with the same model.
#   librivox-wer.sh            (from the repository root, after a build)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
data=${LIBRIVOX_DIR:-/usr/share/pocketsphinx/test/data/librivox}
model=${PALAVO_POCKETSPHINX_MODEL_DIR:-/usr/share/pocketsphinx/model/en-us}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# reference lines: "<s> words </s> (id)" -> "id words"
sed 's/^<s> *\(.*\) *<\/s> *(\(.*\))$/\2 \1/' "$data/transcription" > "$work/reference"

: > "$work/bridge"
: > "$work/continuous"
while read -r id; do
  wav="$data/$id.wav"
  printf '%s %s\n' "$id" "$("$here/transcribe.sh" "$wav" en-US | tr 'A-Z' 'a-z')" >> "$work/bridge"
  if command -v pocketsphinx_continuous > /dev/null; then
    hyp=$(pocketsphinx_continuous -infile "$wav" -hmm "$model/en-us" -lm "$model/en-us.lm.bin" \
      -dict "$model/cmudict-en-us.dict" 2> /dev/null | tr '\n' ' ')
    printf '%s %s\n' "$id" "$hyp" >> "$work/continuous"
  fi
done < "$data/fileids"

# Word error rate: (substitutions + deletions + insertions) / reference words,
# from the Levenshtein alignment of each line, summed over all lines.
wer() {
  awk 'NR == FNR { ref[$1] = $0; next }
    {
      n = split(ref[$1], r, " "); m = split($0, h, " ")
      for (i = 1; i <= n; i++) d[i, 1] = i - 1
      for (j = 1; j <= m; j++) d[1, j] = j - 1
      for (i = 2; i <= n; i++)
        for (j = 2; j <= m; j++) {
          c = d[i - 1, j - 1] + (r[i] != h[j])
          if (d[i - 1, j] + 1 < c) c = d[i - 1, j] + 1
          if (d[i, j - 1] + 1 < c) c = d[i, j - 1] + 1
          d[i, j] = c
        }
      errors += d[n, m]; words += n - 1
    }
    END { printf "%.3f (%d errors / %d words)\n", errors / words, errors, words }' "$work/reference" "$1"
}

echo "palavo-stt-bridge:        $(wer "$work/bridge")"
if [ -s "$work/continuous" ]; then
  echo "pocketsphinx_continuous: $(wer "$work/continuous")"
fi
