// The device-wide time scale shared by every program that measures a launch:
// unsigned 64-bit milliseconds since 1970-01-01 UTC, made of the tick count
// and a boot moment that all processes share through HKLM "Software\Korvel"
// "BootTime". On this scale the starter records the user's request and hands
// it on as the request time stamp ("/T=<ms>" on a command line).
#pragma once

#include <cstdint>

// The system time in epoch milliseconds, whole seconds (always ...000).
void GetEpochMs(uint64_t* epochMs);

// Fixes the boot moment (taking "BootTime" when it is not 0 and lies within
// 1000 ms of the computed one; else measuring it on a seconds edge and storing
// it, or keeping the computed one and storing nothing when no measurement
// succeeds) and sets the request time stamp to the process's start. Called
// once at process start. Returns the status of the last registry call (0
// success).
long InitTimeBase();

// Now, in epoch milliseconds on the shared scale.
uint64_t GetNowMs();

// Takes "/T=<digits>" from a writable command line: the stamp becomes the
// number and the token, with the blanks after it, leaves the line. 1 when
// taken, 0 when the line has no such token (the line is unchanged).
int TakeRequestTimeStamp(char* commandLine);
// The same on a UTF-16 command line.
int TakeRequestTimeStampW(char16_t* commandLine);

uint64_t GetRequestTimeStamp();

// The boot moment in force.
uint64_t GetBootMoment();
