#include "platform/interrupt.h"

#include <windows.h>

#include <cstdlib>

namespace hoistr::platform {
namespace {

HANDLE gRequested = nullptr;

// Runs on a thread the system starts for the event. Ctrl+C and Ctrl+Break are
// handled once noted. For close, logoff and shutdown the system ends the process
// as soon as the handler returns, so the handler waits instead: the watcher ends
// the process first, in its own way (the system's grace period is 5 seconds).
BOOL WINAPI onConsoleEvent(DWORD event) {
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
  waitHandle_ = reinterpret_cast<intptr_t>(gRequested);
}

void InterruptNotification::arm() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

void InterruptNotification::wait() {
  WaitForSingleObject(reinterpret_cast<HANDLE>(waitHandle_), INFINITE);
}

}  // namespace hoistr::platform
