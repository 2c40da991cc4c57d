#!/bin/sh
# Transcribes one audio file with the speech bridge and prints the recognised
# text (or the bridge's error on standard error, exit 1).
#   transcribe.sh FILE [LOCALE]       LOCALE defaults to en-US
# PALAVO_STT_BRIDGE names the program (default: build/bin/palavo-stt-bridge).
set -eu
file=${1:?usage: transcribe.sh FILE [LOCALE]}
locale=${2:-en-US}
bridge=${PALAVO_STT_BRIDGE:-build/bin/palavo-stt-bridge}
case $file in /*) ;; *) file=$(pwd)/$file ;; esac
# The path goes into a JSON string: escape backslashes and quotes.
escaped=$(printf '%s' "$file" | sed 's/\\/\\\\/g; s/"/\\"/g')
answer=$(printf '{"protocol_version":1,"command":"transcribe","locale":"%s","allow_download":false,"deadline_policy":"whole_file","audio_path":"%s"}\n' \
  "$locale" "$escaped" | "$bridge" 2>/dev/null)
case $answer in
  *'"ok":true'*)
    # Keys are written in sorted order, so the answer's own "text" is the last one.
    printf '%s\n' "$answer" | sed 's/.*"text":"\(\([^"\\]\|\\.\)*\)".*/\1/' ;;
  *)
    printf '%s\n' "$answer" >&2
    exit 1 ;;
esac
