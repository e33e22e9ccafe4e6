// The one call of the Windows layer that needs Windows 10 1703 or later: on an older system it
// fails at run time and the caller does without. Kept in a file of its own so that only it is
// compiled against the newer interface.
#undef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003 // NTDDI_WIN10_RS2
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00

#include "win_platform.h"

#include <winsock2.h>

#include <mstcpip.h>

namespace win_platform {

bool socket_bytes_received(std::uintptr_t socket, unsigned long long &bytes)
{
    DWORD version = 0;
    TCP_INFO_v0 info{};
    DWORD returned = 0;
    if (::WSAIoctl(static_cast<SOCKET>(socket), SIO_TCP_INFO, &version, sizeof version, &info,
                   sizeof info, &returned, nullptr, nullptr)
        != 0)
        return false;
    bytes = info.BytesIn;
    return true;
}

} // namespace win_platform
