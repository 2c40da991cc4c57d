// A program the onboarding test copies into "Palavo.app/Contents/MacOS/" and
// runs: prints whether it runs from a bundle ("1" or "0"), then runs the
// onboarding decision with the real bundle test, the microphone reading
// "Denied" when PALAVO_PROBE_MICROPHONE says so (everything else Granted),
// and prints the decision ("show" or "skip").
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <palavo/os/notifications.h>

int main()
{
    using namespace palavo::os;
    bool const bundle = current_runtime_is_app_bundle();
    char const* microphone = std::getenv("PALAVO_PROBE_MICROPHONE");
    bool const denied = microphone && std::strcmp(microphone, "denied") == 0;
    bool const show = should_show_onboarding(bundle, [&](Permission which) {
        return which == Permission::microphone && denied ? PermissionStatus::Denied : PermissionStatus::Granted;
    });
    std::printf("%d %s\n", bundle ? 1 : 0, show ? "show" : "skip");
    return 0;
}
