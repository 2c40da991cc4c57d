// palavo-stt-bridge: answers one speech recognition request per process (or
// serves one live stream) and writes snake_case JSON lines.
#include <palavo/stt_bridge/bridge.h>

#include <unistd.h>

int main(int argc, char** argv)
{
    int code = palavo::stt_bridge::bridge_main(argc, argv);
    // Recogniser and reader threads may still be blocked; the answer is out, so leave at once.
    ::_exit(code);
}
