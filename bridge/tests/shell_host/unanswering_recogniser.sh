#!/bin/sh
# A speech bridge that takes the request and all the audio and says nothing
# back, its output held open, until the test lets it go by creating
# "$HOME/release-recogniser"; then it ends, its answer never given.
/bin/cat <&0 >/dev/null &
reader=$!
while [ ! -e "$HOME/release-recogniser" ]; do
    /bin/sleep 0.05
done
kill "$reader" 2>/dev/null
exit 0
