// The system's service manager, which starts what must run at boot.
#pragma once

namespace wrenlift::platform {

// Whether systemd runs this system's services: `systemctl` is there and
// answers for a running manager. Where systemd is installed but is not what
// started the system (a container, another init) it says "offline", and
// nothing would start a unit at boot.
bool systemd_runs();

}  // namespace wrenlift::platform
