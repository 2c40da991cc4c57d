#!/bin/sh
# A take recorded through the shell host on the Test Mic (espeak-ng speech,
# PocketSphinx behind the speech bridge), then replayed by `palavo replay`:
# by its session id twice, and by its audio file.
# usage: recorded_take_replay.sh <shell-host> <libpalavo_ffi> <palavo> <palavo-stt-bridge>
set -eu
host=$1 ffi=$2 palavo=$3 bridge=$4
for tool in espeak-ng python3; do
    command -v "$tool" >/dev/null 2>&1 || { echo "$tool is needed; skipping"; exit 77; }
done
work=$(mktemp -d /tmp/palavo-recorded-take-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/data" "$work/home"
espeak-ng -v en-us -w "$work/take.wav" "hello world this is a test"

# Both programs live in the private home: nothing of the user's is read or written.
export HOME="$work/home" XDG_STATE_HOME="$work/home"
# In real time: played faster than the recogniser reads, the live session's
# bounded feed drops audio, and a loaded machine may hear no word at all.
export PALAVO_TEST_MIC_WAV="$work/take.wav"
unset PALAVO_TEST_MIC_SPEED
export PALAVO_APPLE_STT_LOCALE=en-US PALAVO_APPLE_STT_BRIDGE="$bridge"
unset PALAVO_STT_BRIDGE_SCRIPT AUDIO_INPUT_DEVICE PALAVO_TRANSCRIPT_BUS_PATH
"$host" "$ffi" recorded-take "$work/data" > "$work/take.txt"
id=$(head -n 1 "$work/take.txt")
delivered=$(sed -n 2p "$work/take.txt")
echo "take $id delivered: $delivered"

export PALAVO_DATA_DIR="$work/data"
"$palavo" replay "$id" --runs 2 --json > "$work/by-id.json"
"$palavo" replay "$work/data/sessions/$id.wav" --json > "$work/by-file.json"
python3 - "$work/by-id.json" "$work/by-file.json" "$id" "$delivered" <<'PY'
import json, sys
by_id, by_file = (json.load(open(p)) for p in sys.argv[1:3])
session, delivered = sys.argv[3], sys.argv[4]
def check(ok, what):
    if not ok:
        sys.exit(f"recorded take replay: {what}\n{json.dumps(by_id, indent=2)}")
check(by_id["recorded_session"] == session, "the replay names another session")
check(by_id["card"] is True, "the take's card was not read")
check(by_id["divergences"] == ["engine_env", "data_dir_files"], f"divergences {by_id['divergences']}")
check(by_id["runs_agree"] is True and len(by_id["runs"]) == 2, "two runs of the take disagree")
words = by_id["runs"][0]["text"]
check(words.split() == delivered.lower().split(), f"replayed {words!r}, the take delivered {delivered!r}")
check(by_file["recorded_session"] == session and by_file["card"] is True, "the audio file does not find its session")
PY
