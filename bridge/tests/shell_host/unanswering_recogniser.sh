#!/bin/sh
# A speech bridge that takes a request and all its audio and says nothing
# back, its output held open, until the test lets it go by creating
# "$HOME/release-recogniser"; then, once it has read everything, it answers:
# a stream hears the two words "ask not", any other request an empty text.
IFS= read -r request
# A background command's own standard input would be /dev/null.
exec 3<&0
/bin/cat <&3 >/dev/null &
reader=$!
while [ ! -e "$HOME/release-recogniser" ]; do
    /bin/sleep 0.05
done
wait "$reader"
words='"segments":[{"start_ts":0.2,"end_ts":0.6,"text":"ask"},{"start_ts":0.6,"end_ts":1.0,"text":"not"}],"text":"ask not"'
case "$request" in
*'"stream"'*)
    printf '%s\n' '{"event":"ready"}' "{\"event\":\"final\",$words}" '{"event":"end"}' "{\"ok\":true,\"status\":\"ok\",$words}" ;;
*)
    printf '%s\n' '{"ok":true,"status":"ok","segments":[],"text":""}' ;;
esac
