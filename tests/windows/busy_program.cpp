// Stands in for a game that is already running: a windowed program that stays up, its own
// executable held by Windows as every running program's is, until it is ended from outside.
// Once up it writes "running.txt" in its working directory, for the test to wait on.
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    HANDLE record = CreateFileW(L"running.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (record == INVALID_HANDLE_VALUE)
        return 1;
    CloseHandle(record);
    Sleep(INFINITE);
    return 0;
}
