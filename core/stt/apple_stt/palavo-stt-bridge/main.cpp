// palavo-stt-bridge: answers one speech recognition request per process.
#include <cstdio>

int main()
{
    std::fputs("{\"ok\":false,\"error\":\"speech recognition is not part of this build\"}\n", stdout);
    return 1;
}
