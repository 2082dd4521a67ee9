#include "platform/interrupt.h"

#include <windows.h>

#include <cstdlib>

namespace hoistr::platform {
namespace {

HANDLE gRequested = nullptr;

// A logoff is let pass, from the start: the system tells every console process
// of any user's logoff without saying whose, so a run under the Task Scheduler or
// as a service would otherwise end when someone else logs off; a run in the
// session that logs off ends with its session. (The system sends logoff and
// shutdown only to a program that has not loaded user32 or gdi32, which is why
// the command line is not split by shell32.) Every other event keeps its default
// reaction until arm().
BOOL WINAPI onLogoff(DWORD event) { return event == CTRL_LOGOFF_EVENT ? TRUE : FALSE; }

// Runs on a thread the system starts for the event. Ctrl+C and Ctrl+Break are
// handled once noted. For close and shutdown the system ends the process as soon
// as the handler returns, so the handler waits instead: the watcher ends the
// process first, in its own way (the system's grace period is 5 seconds).
BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event == CTRL_LOGOFF_EVENT) return TRUE;
  SetEvent(gRequested);
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  Sleep(INFINITE);
  return TRUE;
}

}  // namespace

InterruptNotification::InterruptNotification() {
  // Manual reset: once requested, every later wait returns at once too.
  gRequested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (gRequested == nullptr) std::abort();
  SetConsoleCtrlHandler(onLogoff, TRUE);
  waitHandle_ = reinterpret_cast<intptr_t>(gRequested);
}

void InterruptNotification::arm() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

void InterruptNotification::wait() {
  WaitForSingleObject(reinterpret_cast<HANDLE>(waitHandle_), INFINITE);
}

}  // namespace hoistr::platform
