/* tiltaid: turns the display to follow the orientation sensor and the slide
 * keyboard, and lets the session engine force, restore and query the
 * orientation.
 *
 * View modes: 0 the display turned 90 degrees, 1 turned 270 degrees, 2
 * upright, 3 turned 180 degrees; -1 unknown.
 *
 * Loading the library starts its observer thread, which owns a hidden window
 * of class "GSensorObserver"; every display change happens there. The calls
 * below may come from any thread: ChangeViewMode, ResetViewMode and
 * RestoreViewMode send a message to that window and return when it has been
 * handled; made right after the load, they first wait (bounded) until the
 * observer has made its window and started the sensor. When the sensor
 * service is missing the observer thread ends and these three calls return
 * without effect. No call takes or hands
 * over any memory. */
#pragma once

#define TILTAID_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Turns the display to `mode` (its low 16 bits) unless the settle time after
 * the last change runs, the slide keyboard holds it, or it already shows that
 * mode. Returns 1. */
TILTAID_EXPORT int ChangeViewMode(unsigned int mode);

/* Turns the display upright. With `keep` set the sensor is ignored (and
 * ChangeViewMode has no effect) until RestoreViewMode; with `keep` 0 the use
 * of the sensor and of the registry notifications ends. Returns 1. */
TILTAID_EXPORT int ResetViewMode(int keep);

/* Follows the sensor again after ResetViewMode(1), applying its reading at
 * once. Returns 1. */
TILTAID_EXPORT int RestoreViewMode(void);

/* The display's current view mode, or -1. */
TILTAID_EXPORT int GetCurrentSelection(void);

/* The skip flag: while it is set, the periodic sensor reading changes
 * nothing. Each display change sets it; ResetViewMode clears it. */
TILTAID_EXPORT int GetSkipTimer(void);
/* Sets the skip flag and returns `value`. */
TILTAID_EXPORT int SetSkipTimer(int value);

/* 1 when the sensor library was loaded with its three functions, else 0. */
TILTAID_EXPORT int IsSensorFunctionalityAvailable(void);

/* 1 when the device has a slide keyboard (HKLM "System\GDI\Rotation"
 * "SlideKey" exists as a REG_DWORD), else 0. */
TILTAID_EXPORT int IsSlideKeyboardPresent(void);

#ifdef __cplusplus
}
#endif
